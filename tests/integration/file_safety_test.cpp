// Never lose a file, never leak one: end to end through the real
// `quillmere-engine` on real files. Batches that meet their own inputs,
// destinations that are links, hard links, protected or foreign files, paths
// holding U+0000, two engines that want the same intermediate name, runs
// killed with SIGKILL in their final write and what a later run does with
// their leftovers, and the early refusal of an output or temporary folder
// that cannot take the files. Cases that depend on permissions run once as
// the user running the tests and, when that is root, once more as an
// unprivileged user (setpriv), since root is let past permission bits.
#include "engine_runner.hpp"
#include "unit/upscaler/image_files.hpp"

#include "imaging/codec.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;

const std::string earlier_text = "the user's earlier file\n";

using test::cpu_request;
using test::names_in;

struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

json cpu_batch(const std::vector<std::string>& inputs, const std::string& output_dir) {
    return {{"input_paths", inputs},
            {"output_dir", output_dir},
            {"model", "m"},
            {"scale", 2},
            {"force_cpu", true}};
}

// A picture of noise: large ones take their time to encode as PNG, long
// enough to be caught in the act.
void write_noise_png(const fs::path& path, std::uint32_t w, std::uint32_t h, unsigned seed) {
    auto image = imaging::Image::create(w, h, imaging::ColorType::rgb8);
    std::mt19937 random(seed);
    for (auto& b : image->bytes())
        b = static_cast<std::uint8_t>(random());
    test::write_png_file(*image, path);
}

// Who runs the engine: this process's user, or (when that is root) the
// unprivileged "nobody" through setpriv.
enum class Runner { self, nobody };

std::string PrintToString(Runner r) {
    return r == Runner::self ? "self" : "nobody";
}

bool can_run_as_nobody() {
    return ::geteuid() == 0 && ::getpwnam("nobody") != nullptr;
}

test::EngineRun run_as(Runner who, const std::vector<std::string>& args, const fs::path& tmpdir,
                       const std::vector<std::string>& env = {}) {
    static const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=nobody",
                                                       "--regid=nogroup", "--clear-groups"};
    return test::run_engine(args, tmpdir, std::chrono::seconds(120), env,
                            who == Runner::nobody ? as_nobody : std::vector<std::string>{});
}

class FileSafety : public test::EngineFolders {
protected:
    void SetUp() override {
        EngineFolders::SetUp();
        // Open to the unprivileged runner; the files inside keep their own modes.
        for (const auto& dir : {m_dir.path(), in_dir(), out_dir(), tmp_dir()})
            fs::permissions(dir, fs::perms::all);
        test::write_png_file(test::pattern_image(8, 6, imaging::ColorType::rgb8),
                             in_dir() / "art.png");
    }
    std::string art() const { return in_dir() / "art.png"; }

    test::EngineRun engine(const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {}) const {
        return test::run_engine(args, tmp_dir(), std::chrono::seconds(120), env);
    }
    test::EngineRun upscale(const json& request) const {
        return engine({"upscale_image", test::request_args(request)});
    }
    test::EngineRun batch(const json& request) const {
        return engine({"upscale_batch", test::request_args(request)});
    }
    test::EngineRun copy(const std::string& src, const std::string& dst) const {
        return engine({"copy_file", json{{"src", src}, {"dst", dst}}.dump()});
    }
};

// ---------------------------------------------------------------------------
// 1. A batch never writes over its own inputs.

struct OwnInputCase {
    const char* name;
    // Makes the inputs inside `dir` (also the output folder) and returns them.
    std::function<std::vector<std::string>(const fs::path& dir)> inputs;
    std::vector<std::string> expected_names; // the result file names, in order
};

void PrintTo(const OwnInputCase& c, std::ostream* os) {
    *os << c.name;
}

class BatchOverItsInputs : public FileSafety, public ::testing::WithParamInterface<OwnInputCase> {};

TEST_P(BatchOverItsInputs, NoInputIsWrittenAndEveryResultIsItsOwn) {
    const auto& c = GetParam();
    const fs::path dir = out_dir();
    const auto inputs = c.inputs(dir);
    std::vector<std::string> before;
    for (const auto& input : inputs)
        before.push_back(test::read_file(input));

    json request = cpu_batch(inputs, dir.string());
    request["target_size"] = 30;
    const auto run = batch(request);
    ASSERT_TRUE(run.ok()) << run.output.stderr_text;
    EXPECT_EQ(run.answer["success"], inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(test::read_file(inputs[i]), before[i]) << "input overwritten: " << inputs[i];
    ASSERT_EQ(run.answer["results"].size(), c.expected_names.size());
    for (std::size_t i = 0; i < c.expected_names.size(); ++i) {
        const std::string written = run.answer["results"][i]["output_path"];
        EXPECT_EQ(written, (dir / c.expected_names[i]).string());
        EXPECT_EQ(imaging::read_dimensions_from_file(written)->width, 30u);
    }
    EXPECT_TRUE(names_in(tmp_dir()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchOverItsInputs,
    ::testing::Values(
        // The reported case: cover.png's result would be named like the
        // earlier result cover_3000.jpg, which is also an input.
        OwnInputCase{"earlier_result_among_inputs",
                     [](const fs::path& dir) {
                         test::write_png_file(test::pattern_image(9, 9, imaging::ColorType::rgb8),
                                              dir / "cover.png");
                         test::write_jpeg_file(test::pattern_image(7, 7, imaging::ColorType::rgb8),
                                               dir / "cover_30.jpg");
                         return std::vector<std::string>{dir / "cover.png", dir / "cover_30.jpg"};
                     },
                     {"cover_30_2.jpg", "cover_30_30.jpg"}},
        // The name leads to an input through a symbolic link.
        OwnInputCase{"name_is_a_link_to_an_input",
                     [](const fs::path& dir) {
                         fs::create_directories(dir / "src");
                         test::write_png_file(test::pattern_image(9, 9, imaging::ColorType::rgb8),
                                              dir / "src/a.png");
                         fs::create_symlink(dir / "src/a.png", dir / "a_30.jpg");
                         return std::vector<std::string>{dir / "src/a.png"};
                     },
                     {"a_30_2.jpg"}},
        // The name is a second hard link of an input.
        OwnInputCase{"name_is_a_hard_link_of_an_input",
                     [](const fs::path& dir) {
                         test::write_png_file(test::pattern_image(9, 9, imaging::ColorType::rgb8),
                                              dir / "b.png");
                         fs::create_hard_link(dir / "b.png", dir / "b_30.jpg");
                         return std::vector<std::string>{dir / "b.png"};
                     },
                     {"b_30_2.jpg"}},
        // _2 is an input too: the next free number is taken.
        OwnInputCase{"numbered_names_taken_by_inputs",
                     [](const fs::path& dir) {
                         test::write_png_file(test::pattern_image(9, 9, imaging::ColorType::rgb8),
                                              dir / "c.png");
                         test::write_jpeg_file(test::pattern_image(5, 5, imaging::ColorType::rgb8),
                                               dir / "c_30.jpg");
                         test::write_jpeg_file(test::pattern_image(6, 6, imaging::ColorType::rgb8),
                                               dir / "c_30_2.jpg");
                         return std::vector<std::string>{dir / "c.png", dir / "c_30.jpg",
                                                         dir / "c_30_2.jpg"};
                     },
                     {"c_30_3.jpg", "c_30_30.jpg", "c_30_2_30.jpg"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// 2. Replacing keeps what the file was, through copy_file and the final write.

enum class Writer { copy_file, upscale_image };

struct ReplaceCase {
    const char* name;
    // Makes the destination in `dir`; returns the path the writer is given.
    std::function<fs::path(const fs::path& dir)> make;
    // Checks the outcome; `new_bytes` is what a plain write would hold.
    std::function<void(const fs::path& dir, const test::EngineRun& run, Runner who)> check;
    bool unprivileged_too = false;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) {
    *os << c.name;
}

class Replacing : public FileSafety,
                  public ::testing::WithParamInterface<std::tuple<ReplaceCase, Writer, Runner>> {};

bool is_image(const fs::path& path) {
    return imaging::read_dimensions_from_file(path).ok();
}

TEST_P(Replacing, KeepsWhatTheFileWas) {
    const auto& [c, writer, who] = GetParam();
    const fs::path dir = out_dir();
    const fs::path destination = c.make(dir);
    const std::string src = in_dir() / "result.png";
    test::write_png_file(test::pattern_image(5, 4, imaging::ColorType::rgb8), src);
    fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);

    test::EngineRun run;
    if (writer == Writer::copy_file)
        run =
            run_as(who, {"copy_file", json{{"src", src}, {"dst", destination}}.dump()}, tmp_dir());
    else {
        json request = cpu_request(src, destination);
        request["output_format"] = "png";
        run = run_as(who, {"upscale_image", test::request_args(request)}, tmp_dir());
    }
    c.check(dir, run, who);
    // No temporary file of ours is left beside it, nor an intermediate.
    for (const auto& name : names_in(dir))
        EXPECT_NE(name.front(), '.') << "left behind: " << name;
    EXPECT_TRUE(names_in(tmp_dir()).empty());
}

const ReplaceCase replace_cases[] = {
    {"symlink_stays_and_its_target_is_replaced",
     [](const fs::path& dir) {
         test::write_file(dir / "real.png", earlier_text);
         fs::create_symlink("real.png", dir / "link.png");
         return dir / "link.png";
     },
     [](const fs::path& dir, const test::EngineRun& run, Runner) {
         ASSERT_TRUE(run.ok()) << run.output.stderr_text;
         EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
         EXPECT_EQ(fs::read_symlink(dir / "link.png"), "real.png");
         EXPECT_TRUE(is_image(dir / "real.png"));
     }},
    {"dangling_symlink_creates_its_target",
     [](const fs::path& dir) {
         fs::create_symlink("made.png", dir / "dangling.png");
         return dir / "dangling.png";
     },
     [](const fs::path& dir, const test::EngineRun& run, Runner) {
         ASSERT_TRUE(run.ok()) << run.output.stderr_text;
         EXPECT_TRUE(fs::is_symlink(dir / "dangling.png"));
         EXPECT_TRUE(is_image(dir / "made.png"));
     }},
    {"hard_links_all_see_the_new_content",
     [](const fs::path& dir) {
         test::write_file(dir / "one.png", earlier_text);
         fs::create_hard_link(dir / "one.png", dir / "two.png");
         return dir / "one.png";
     },
     [](const fs::path& dir, const test::EngineRun& run, Runner) {
         ASSERT_TRUE(run.ok()) << run.output.stderr_text;
         EXPECT_EQ(stat_of(dir / "one.png").st_nlink, 2u);
         EXPECT_EQ(stat_of(dir / "one.png").st_ino, stat_of(dir / "two.png").st_ino);
         EXPECT_TRUE(is_image(dir / "two.png"));
     }},
    {"private_mode_0600_is_kept",
     [](const fs::path& dir) {
         test::write_file(dir / "private.png", earlier_text);
         ::chmod((dir / "private.png").c_str(), 0600);
         return dir / "private.png";
     },
     [](const fs::path& dir, const test::EngineRun& run, Runner) {
         ASSERT_TRUE(run.ok()) << run.output.stderr_text;
         EXPECT_EQ(stat_of(dir / "private.png").st_mode & 07777, 0600u);
         EXPECT_TRUE(is_image(dir / "private.png"));
     }},
    // Root may write it (as the truncating open would let it); anybody else
    // gets the system's refusal and the file stays.
    {"write_protected_0444",
     [](const fs::path& dir) {
         test::write_file(dir / "locked.png", earlier_text);
         ::chmod((dir / "locked.png").c_str(), 0444);
         return dir / "locked.png";
     },
     [](const fs::path& dir, const test::EngineRun& run, Runner who) {
         const bool privileged = who == Runner::self && ::geteuid() == 0;
         if (privileged) {
             ASSERT_TRUE(run.ok()) << run.output.stderr_text;
             EXPECT_TRUE(is_image(dir / "locked.png"));
         } else {
             ASSERT_FALSE(run.ok());
             EXPECT_NE(run.error.find("Permission denied (os error 13)"), std::string::npos)
                 << run.error;
             EXPECT_EQ(test::read_file(dir / "locked.png"), earlier_text);
         }
         EXPECT_EQ(stat_of(dir / "locked.png").st_mode & 07777, 0444u);
     },
     true},
    // Someone else's file in a folder open to all: only root may replace it,
    // and then it stays theirs.
    {"another_users_file",
     [](const fs::path& dir) {
         test::write_file(dir / "theirs.png", earlier_text);
         ::chmod((dir / "theirs.png").c_str(), 0644);
         if (::geteuid() == 0) {
             EXPECT_EQ(::chown((dir / "theirs.png").c_str(), 1, 1), 0);
         }
         return dir / "theirs.png";
     },
     [](const fs::path& dir, const test::EngineRun& run, Runner who) {
         if (::geteuid() != 0)
             return; // cannot be set up without root
         if (who == Runner::self) {
             ASSERT_TRUE(run.ok()) << run.output.stderr_text;
             EXPECT_TRUE(is_image(dir / "theirs.png"));
         } else {
             ASSERT_FALSE(run.ok());
             EXPECT_NE(run.error.find("Permission denied (os error 13)"), std::string::npos)
                 << run.error;
             EXPECT_EQ(test::read_file(dir / "theirs.png"), earlier_text);
         }
         EXPECT_EQ(stat_of(dir / "theirs.png").st_uid, 1u);
         EXPECT_EQ(stat_of(dir / "theirs.png").st_gid, 1u);
         EXPECT_EQ(stat_of(dir / "theirs.png").st_mode & 07777, 0644u);
     },
     true},
    // A file open to all in a folder that is not: the truncating open would
    // let anyone write it, so the replacement does too, in place (no new
    // name can be made there by anyone but its owner).
    {"writable_file_in_a_closed_folder",
     [](const fs::path& dir) {
         fs::create_directories(dir / "closed");
         ::chmod((dir / "closed").c_str(), 0755);
         test::write_file(dir / "closed/open.png", earlier_text);
         ::chmod((dir / "closed/open.png").c_str(), 0666);
         return dir / "closed/open.png";
     },
     [](const fs::path& dir, const test::EngineRun& run, Runner who) {
         ASSERT_TRUE(run.ok()) << run.output.stderr_text;
         EXPECT_TRUE(is_image(dir / "closed/open.png"));
         EXPECT_EQ(stat_of(dir / "closed/open.png").st_mode & 07777, 0666u);
         if (who == Runner::nobody) {
             EXPECT_EQ(names_in(dir / "closed"), std::vector<std::string>{"open.png"});
         }
     },
     true},
    {"a_folder_is_refused",
     [](const fs::path& dir) {
         fs::create_directories(dir / "folder.png");
         return dir / "folder.png";
     },
     [](const fs::path& dir, const test::EngineRun& run, Runner) {
         ASSERT_FALSE(run.ok());
         EXPECT_NE(run.error.find("Is a directory (os error 21)"), std::string::npos) << run.error;
         EXPECT_TRUE(fs::is_directory(dir / "folder.png"));
     }},
};

// Every case as this process's user; the permission cases once more as an
// unprivileged user when this process is root.
std::vector<std::tuple<ReplaceCase, Writer, Runner>> replace_params() {
    std::vector<std::tuple<ReplaceCase, Writer, Runner>> params;
    for (const auto& c : replace_cases)
        for (const Writer writer : {Writer::copy_file, Writer::upscale_image}) {
            params.emplace_back(c, writer, Runner::self);
            if (c.unprivileged_too && can_run_as_nobody())
                params.emplace_back(c, writer, Runner::nobody);
        }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Cases, Replacing, ::testing::ValuesIn(replace_params()),
                         [](const auto& param_info) {
                             return std::string(std::get<0>(param_info.param).name) +
                                    (std::get<1>(param_info.param) == Writer::copy_file
                                         ? "_copy_file"
                                         : "_upscale_image") +
                                    "_as_" + PrintToString(std::get<2>(param_info.param));
                         });

// 7. copy_file onto the source itself, by any name and any extension.
TEST_F(FileSafety, CopyOntoItselfLeavesTheFileUntouched) {
    for (const char* name :
         {"self.png", "self.jpg", "self.jpeg", "self.JPG", "self.webp", "self.bin"}) {
        const fs::path src = out_dir() / name;
        test::write_jpeg_file(test::pattern_image(12, 12, imaging::ColorType::rgb8), src, 70);
        const std::string before = test::read_file(src);
        const struct stat was = stat_of(src);
        fs::create_symlink(name, out_dir() / (std::string("link-") + name));
        fs::create_hard_link(src, out_dir() / (std::string("hard-") + name));
        for (const fs::path& dst :
             {src, out_dir() / "." / name, out_dir() / (std::string("link-") + name),
              out_dir() / (std::string("hard-") + name)}) {
            const auto run = copy(src, dst);
            ASSERT_TRUE(run.ok()) << dst << ": " << run.output.stderr_text;
            EXPECT_EQ(test::read_file(src), before) << dst;
            EXPECT_EQ(stat_of(src).st_ino, was.st_ino) << dst;
        }
    }
}

// ---------------------------------------------------------------------------
// 3. Paths holding U+0000 are refused before anything is read or written.

TEST_F(FileSafety, PathsWithNulAreRefusedBeforeAnythingHappens) {
    const std::string before = test::read_file(art());
    const std::string nul_art = art() + std::string(1, '\0') + ".x";
    const std::string shown = art() + "\\u{00}.x";
    const std::string refusal = "Path contains a NUL character (U+0000): " + shown;
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"upscale_image input",
         {"upscale_image", test::request_args(cpu_request(nul_art, out_dir() / "o.jpg"))}},
        {"upscale_image output",
         {"upscale_image", test::request_args(cpu_request(art(), nul_art))}},
        {"upscale_batch input",
         {"upscale_batch", test::request_args(cpu_batch({art(), nul_art}, out_dir()))}},
        {"upscale_batch folder",
         {"upscale_batch", test::request_args(cpu_batch({art()}, nul_art))}},
        {"copy_file src",
         {"copy_file", json{{"src", nul_art}, {"dst", out_dir() / "c.jpg"}}.dump()}},
        {"copy_file dst", {"copy_file", json{{"src", art()}, {"dst", nul_art}}.dump()}},
    };
    for (const auto& c : cases) {
        const auto run = engine(c.args);
        EXPECT_FALSE(run.ok()) << c.name;
        EXPECT_EQ(run.error, refusal) << c.name;
        EXPECT_EQ(test::read_file(art()), before) << c.name;
        EXPECT_EQ(names_in(in_dir()), std::vector<std::string>{"art.png"}) << c.name;
        EXPECT_TRUE(names_in(out_dir()).empty()) << c.name;
        EXPECT_TRUE(names_in(tmp_dir()).empty()) << c.name;
    }
}

// ---------------------------------------------------------------------------
// 4. Two engines, one clock: the intermediate names never clash.

// A started engine that the test can watch and kill.
class StartedEngine {
public:
    StartedEngine(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        std::vector<std::string> argv_strings = {test::engine_binary};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& s : argv_strings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings = env;
        for (auto& s : env_strings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        EXPECT_EQ(::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~StartedEngine() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
    }
    pid_t pid() const { return m_pid; }
    void kill_hard() { ::kill(m_pid, SIGKILL); }
    // The exit status, or 128 + the signal.
    int wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Whether one of its open files is an unnamed (O_TMPFILE) file in `dir`.
    bool holds_unnamed_file_in(const fs::path& dir) const {
        std::error_code error;
        for (const auto& fd :
             fs::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd", error)) {
            std::error_code ignored;
            const std::string target = fs::read_symlink(fd.path(), ignored).string();
            if (target.rfind(dir.string() + "/#", 0) == 0 &&
                target.find("(deleted)") != std::string::npos)
                return true;
        }
        return false;
    }

private:
    pid_t m_pid = -1;
};

// Polls `ready` every millisecond for up to a minute.
bool wait_for(const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::vector<std::string> shim_environment(const fs::path& tmpdir,
                                          const std::vector<std::string>& extra) {
    std::vector<std::string> overrides = {std::string("LD_PRELOAD=") + QM_ENGINE_SHIM,
                                          // A sanitizer runtime must otherwise come first.
                                          "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    return test::engine_environment(tmpdir, overrides);
}

bool has_intermediate_with_content(const fs::path& tmp) {
    std::error_code error;
    for (const auto& e : fs::directory_iterator(tmp, error))
        if (e.path().filename().string().rfind("qm_tmp_", 0) == 0 &&
            fs::file_size(e.path(), error) > 0)
            return true;
    return false;
}

TEST_F(FileSafety, TwoEnginesWithOneClockKeepTheirOwnPictures) {
    const fs::path first_in = in_dir() / "first.png", second_in = in_dir() / "second.png";
    write_noise_png(first_in, 1000, 1000, 1);
    write_noise_png(second_in, 40, 30, 2);
    const fs::path first_out = out_dir() / "first.png", second_out = out_dir() / "second.png";
    json first = cpu_request(first_in, first_out), second = cpu_request(second_in, second_out);
    first["output_format"] = second["output_format"] = "png";

    // Both clocks stand at the same millisecond: both want qm_tmp_1718000000000.png.
    const auto env = shim_environment(tmp_dir(), {"QM_SHIM_CLOCK_MS=1718000000000"});
    StartedEngine a({"upscale_image", test::request_args(first)}, env);
    ASSERT_TRUE(wait_for([&] { return fs::exists(tmp_dir() / "qm_tmp_1718000000000.png"); }));
    // The second starts while the first holds the name (and sweeps the folder
    // it shares: the live file must stay).
    const auto b = test::run_engine(
        {"upscale_image", test::request_args(second)}, tmp_dir(), std::chrono::seconds(120),
        {std::string("LD_PRELOAD=") + QM_ENGINE_SHIM,
         "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "QM_SHIM_CLOCK_MS=1718000000000"});
    ASSERT_TRUE(b.ok()) << b.output.stderr_text;
    EXPECT_EQ(a.wait(), 0);

    // Each result is its own input, enlarged: compare with the sizes, and
    // with a lone run of each.
    EXPECT_EQ(imaging::read_dimensions_from_file(first_out)->width, 2000u);
    EXPECT_EQ(imaging::read_dimensions_from_file(second_out)->width, 80u);
    json lone_request = cpu_request(second_in, out_dir() / "lone.png");
    lone_request["output_format"] = "png";
    const auto lone = upscale(lone_request);
    ASSERT_TRUE(lone.ok());
    EXPECT_TRUE(test::read_file(second_out) == test::read_file(out_dir() / "lone.png"))
        << "the second result is not its own picture";
    EXPECT_TRUE(names_in(tmp_dir()).empty());
}

TEST_F(FileSafety, TwoEnginesStartedTogetherOnOneClockKeepTheirOwnPictures) {
    // Two jobs of the same size, started at the same moment with the same
    // stopped clock: without exclusive names they write, read and remove one
    // intermediate file between them.
    std::vector<fs::path> inputs, outputs, lone;
    for (unsigned i = 0; i < 2; ++i) {
        inputs.push_back(in_dir() / ("pair" + std::to_string(i) + ".png"));
        outputs.push_back(out_dir() / ("pair" + std::to_string(i) + ".png"));
        lone.push_back(out_dir() / ("lone" + std::to_string(i) + ".png"));
        write_noise_png(inputs.back(), 500, 500, 10 + i);
    }
    const auto request = [](const fs::path& in, const fs::path& out) {
        json r = cpu_request(in, out);
        r["output_format"] = "png";
        return test::request_args(r);
    };
    const auto env = shim_environment(tmp_dir(), {"QM_SHIM_CLOCK_MS=1718000000000"});
    {
        StartedEngine a({"upscale_image", request(inputs[0], outputs[0])}, env);
        StartedEngine b({"upscale_image", request(inputs[1], outputs[1])}, env);
        EXPECT_EQ(a.wait(), 0);
        EXPECT_EQ(b.wait(), 0);
    }
    for (unsigned i = 0; i < 2; ++i) {
        ASSERT_TRUE(engine({"upscale_image", request(inputs[i], lone[i])}).ok());
        EXPECT_TRUE(test::read_file(outputs[i]) == test::read_file(lone[i]))
            << "the result of " << inputs[i] << " is not its own picture";
    }
    EXPECT_TRUE(names_in(tmp_dir()).empty());
}

// ---------------------------------------------------------------------------
// 5. Killed in the final write: nothing of the killed run stays for good.

class KilledRun : public FileSafety, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledRun, LeavesTheEarlierFileAndALaterRunClearsTheRest) {
    const bool unnamed_files = GetParam();
    const fs::path input = in_dir() / "big.png";
    write_noise_png(input, 900, 900, 3);
    const fs::path result = out_dir() / "result.png";
    test::write_file(result, earlier_text);
    json request = cpu_request(input, result);
    request["output_format"] = "png";
    request["scale"] = 3;

    const auto env = shim_environment(
        tmp_dir(), {unnamed_files ? "QM_SHIM_NO_TMPFILE=0" : "QM_SHIM_NO_TMPFILE=1"});
    StartedEngine run({"upscale_image", test::request_args(request)}, env);
    // The intermediate is written, then the final file is being written.
    ASSERT_TRUE(wait_for([&] { return has_intermediate_with_content(tmp_dir()); }));
    const bool caught = wait_for([&] {
        if (unnamed_files)
            return run.holds_unnamed_file_in(out_dir());
        for (const auto& name : names_in(out_dir()))
            if (name.rfind(".result.png.", 0) == 0)
                return true;
        return false;
    });
    ASSERT_TRUE(caught) << "the final write was not seen";
    run.kill_hard();
    EXPECT_EQ(run.wait(), 128 + SIGKILL);

    EXPECT_EQ(test::read_file(result), earlier_text) << "the earlier file was damaged";
    const auto left_in_output = names_in(out_dir());
    if (unnamed_files)
        EXPECT_EQ(left_in_output, std::vector<std::string>{"result.png"})
            << "an unnamed file leaves no name";
    else
        EXPECT_EQ(left_in_output.size(), 2u);
    EXPECT_EQ(names_in(tmp_dir()).size(), 1u) << "the killed run's intermediate";

    // Files that only look like ours, and a live run's file, must survive the
    // clean-up: another program's text or empty file under our hidden name,
    // a PNG name holding text, and an intermediate whose lock is held. An
    // empty unlocked intermediate (a run killed right after taking its name)
    // goes.
    test::write_file(out_dir() / ".notes.txt.abc123.tmp", "someone else's notes");
    test::write_file(out_dir() / ".empty.png.abc123.tmp", "");
    test::write_file(tmp_dir() / "qm_tmp_7.png", "");
    test::write_file(tmp_dir() / "qm_tmp_5.png", "not a picture");
    test::write_file(tmp_dir() / "qm_tmp_6.png", std::string("\x89PNG\r\n\x1a\n", 8));
    const int held = ::open((tmp_dir() / "qm_tmp_6.png").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    // A later run (into the same folders) removes what the killed one left.
    const auto later = upscale(cpu_request(art(), out_dir() / "later.jpg"));
    ASSERT_TRUE(later.ok()) << later.output.stderr_text;
    EXPECT_EQ(names_in(out_dir()),
              (std::vector<std::string>{".empty.png.abc123.tmp", ".notes.txt.abc123.tmp",
                                        "later.jpg", "result.png"}));
    EXPECT_EQ(names_in(tmp_dir()), (std::vector<std::string>{"qm_tmp_5.png", "qm_tmp_6.png"}));
    ::close(held);
    EXPECT_EQ(test::read_file(result), earlier_text);
}

INSTANTIATE_TEST_SUITE_P(Writes, KilledRun, ::testing::Values(true, false),
                         [](const auto& param_info) {
                             return std::string(param_info.param ? "unnamed_file" : "hidden_name");
                         });

// ---------------------------------------------------------------------------
// 6. Fail early and say where.

TEST_F(FileSafety, UnusableFoldersFailBeforeTheUpscaleWithTheLateText) {
    const fs::path big = in_dir() / "big.png";
    write_noise_png(big, 600, 600, 4);
    struct Case {
        const char* name;
        json request;
        std::string tmpdir;
        std::string error;
        std::string logged_path;
    };
    const std::string missing_tmp = (m_dir.path() / "no-such-tmp").string();
    json with_fit = cpu_request(big, out_dir() / "missing/r.jpg");
    with_fit["target_size"] = 100;
    const Case cases[] = {
        {"missing output folder", cpu_request(big, out_dir() / "missing/r.jpg"), tmp_dir(),
         "Format-Konvertierung: No such file or directory (os error 2)",
         (out_dir() / "missing/r.jpg").string()},
        {"missing output folder, with a fit", with_fit, tmp_dir(),
         "Post-Processing: No such file or directory (os error 2)",
         (out_dir() / "missing/r.jpg").string()},
        {"missing temporary folder", cpu_request(big, out_dir() / "r.jpg"), missing_tmp,
         "CPU Upscale: Speichern fehlgeschlagen: No such file or directory (os error 2)",
         missing_tmp},
    };
    for (const auto& c : cases) {
        const auto run =
            test::run_engine({"upscale_image", test::request_args(c.request)}, c.tmpdir);
        EXPECT_EQ(run.error, c.error) << c.name;
        EXPECT_NE(run.output.stderr_text.find("[Upscaler] "), std::string::npos) << c.name;
        EXPECT_NE(run.output.stderr_text.find(c.logged_path), std::string::npos)
            << c.name << ": " << run.output.stderr_text;
        EXPECT_TRUE(names_in(out_dir()).empty()) << c.name;
        EXPECT_TRUE(names_in(tmp_dir()).empty()) << c.name;
    }

    // A batch into a folder it may not write: every entry says so at once.
    if (can_run_as_nobody()) {
        fs::create_directories(out_dir() / "closed");
        const auto run = run_as(
            Runner::nobody,
            {"upscale_batch", test::request_args(cpu_batch({big, art()}, out_dir() / "closed"))},
            tmp_dir());
        ASSERT_EQ(run.output.exit_code, 0) << run.output.stderr_text;
        EXPECT_EQ(run.answer["failed"], 2);
        EXPECT_EQ(run.answer["results"][0]["error"],
                  "Format-Konvertierung: Permission denied (os error 13)");
        EXPECT_NE(run.output.stderr_text.find((out_dir() / "closed/big_upscaled.jpg").string()),
                  std::string::npos);
        EXPECT_TRUE(names_in(tmp_dir()).empty());
    }
}

TEST_F(FileSafety, EmptyTmpdirCountsAsUnsetNotAsTheWorkingFolder) {
    // The engine runs in /proc, where nobody (not even root) may create a
    // file, with TMPDIR set to the empty text: an intermediate put in the
    // working folder would fail the run.
    const std::string script =
        "cd /proc && exec " + test::sh_quote(test::engine_binary) + " upscale_image " +
        test::sh_quote(test::request_args(cpu_request(art(), out_dir() / "r.jpg")));
    platform::RunOptions options;
    options.environment = test::engine_environment("", {"TMPDIR="});
    options.timeout = std::chrono::seconds(60);
    const auto output = platform::run_process("/bin/sh", {"-c", script}, options);
    ASSERT_TRUE(output.ok());
    ASSERT_EQ(output->exit_code, 0) << output->stderr_text;
    EXPECT_EQ(names_in(out_dir()), std::vector<std::string>{"r.jpg"});
}

// ---------------------------------------------------------------------------
// 7. Progress lines: one line per image, whatever the names hold.

TEST_F(FileSafety, ProgressLinesEscapeControlCharactersInNames) {
    // A name cannot hold "/", so the forged line's counter has none.
    const std::string forged = "x\n[9] \xE2\x9C\x93 forged\r\x1b[2K";
    const fs::path odd = in_dir() / (forged + ".png");
    fs::copy_file(art(), odd);
    const auto run =
        batch(cpu_batch({odd.string(), (in_dir() / "missing\n.png").string()}, out_dir()));
    ASSERT_TRUE(run.ok()) << run.output.stderr_text;
    const std::string& log = run.output.stderr_text;
    // One entry line per image, and one line per progress step: every line
    // starts as one of the two, so no name broke one or forged another.
    const std::string image = (in_dir() / "x").string();
    int entries = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("[Progress] ", 0) == 0) {
            EXPECT_NE(line.find(image + "\\n[9] \xE2\x9C\x93 forged\\r\\u{1B}[2K.png"),
                      std::string::npos)
                << line;
            continue;
        }
        ++entries;
        EXPECT_TRUE(line.rfind("[1/2] ", 0) == 0 || line.rfind("[2/2] ", 0) == 0) << line;
    }
    EXPECT_EQ(entries, 2) << log;
    EXPECT_NE(log.find("[1/2] \xE2\x9C\x93 " + out_dir().string() +
                       "/x\\n[9] \xE2\x9C\x93 forged\\r\\u{1B}[2K_upscaled.jpg (16\xC3\x97"
                       "12)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("[2/2] \xE2\x9C\x97 Input not found: " + in_dir().string() + "/missing\\n.png\n"),
        std::string::npos)
        << log;
    // The answer itself keeps the real names.
    EXPECT_EQ(run.answer["results"][0]["output_path"],
              (out_dir() / (forged + "_upscaled.jpg")).string());
}

} // namespace
} // namespace qm
