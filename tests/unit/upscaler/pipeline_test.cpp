// The single-image pipeline and the batch loop against real files, our real
// CPU engine, and stand-ins for the graphics tools and the neural program.
#include "upscaler/batch.hpp"
#include "upscaler/pipeline.hpp"

#include "image_files.hpp"
#include "stand-ins/stand_in.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace qm::upscaler {
namespace {

using imaging::ColorType;
using test::TempDir;
namespace fs = std::filesystem;

// A fake installation: an executable folder (where the neural program
// stand-in lives, with a models folder), a PATH folder for the graphics tools
// and a TMPDIR, all inside one temporary folder.
class PipelineTest : public ::testing::Test {
protected:
    // app/models lets the neural program's models search succeed through its first candidate; bin
    // is the only PATH folder, tmp serves as TMPDIR, and the input is a 20 × 12 RGB picture.
    void SetUp() override {
        fs::create_directories(m_root.path() / "app/models");
        fs::create_directories(m_root.path() / "bin");
        fs::create_directories(m_root.path() / "tmp");
        fs::create_directories(m_root.path() / "in");
        test::write_png_file(test::pattern_image(20, 12, ColorType::rgb8), input());
    }

    std::string input() const { return m_root / "in/photo.png"; }
    std::string tmpdir() const { return m_root / "tmp"; }

    // PATH holds only bin, so the graphics probe finds a tool only after install_gpu; TMPDIR
    // points at tmp, where intermediates are made and tmp_entries looks.
    platform::AppHandle app() const {
        return platform::AppHandle::for_executable(
            m_root / "app/quillmere-engine",
            test::path_only_environment(m_root / "bin", {"TMPDIR=" + tmpdir()}));
    }

    // nvidia-smi answers with a card: the probe says available.
    void install_gpu() const {
        // The script prints one line with a card name and a number, which the probe takes as an
        // available graphics card.
        test::write_script(m_root.path() / "bin/nvidia-smi", "echo 'Test Card, 8192'");
    }

    void install_neural_program(const std::string& body) const {
        // Written beside the executable, where the pipeline looks for the neural program.
        test::write_script(m_root.path() / "app/realesrgan-ncnn-vulkan", body);
    }

    // Scale 2 and no target size, so a CPU run on the 20 × 12 input yields 40 × 24.
    UpscaleRequest request(const std::string& output) const {
        UpscaleRequest r;
        r.input_path = input();
        r.output_path = output;
        r.model = "realesrgan-x4plus";
        r.scale = 2;
        return r;
    }

    // Lists file names in TMPDIR; tests compare it with an empty or exact set to prove
    // intermediates and upright copies are removed.
    std::set<std::string> tmp_entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(tmpdir()))
            names.insert(e.path().filename());
        return names;
    }

    // Runs with standard error captured, to see the fallback line.
    template <typename F> std::string capture_stderr(F&& run) {
        ::testing::internal::CaptureStderr();
        // Capture starts before run and is read straight after, since gtest captures one stream at
        // a time.
        run();
        return ::testing::internal::GetCapturedStderr();
    }

    TempDir m_root;
};

// A missing input fails with "Input not found: " plus its path before anything is written to
// TMPDIR or the output.
TEST_F(PipelineTest, MissingInputIsReportedAndNothingIsCreated) {
    UpscaleRequest r = request(m_root / "out.jpg");
    r.input_path = m_root / "in/absent.png";
    auto result = upscale_single_image(app(), r);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Input not found: " + r.input_path);
    EXPECT_TRUE(tmp_entries().empty());
    EXPECT_FALSE(fs::exists(m_root / "out.jpg"));
}

// force_cpu skips the neural program even with a card present (neural-ran stays absent), and
// output_format png replaces the requested .webp extension.
TEST_F(PipelineTest, ForcedCpuRunsNoToolAndCleansUp) {
    install_gpu();
    install_neural_program("echo ran > " + test::sh_quote(m_root / "neural-ran"));
    UpscaleRequest r = request(m_root / "out.webp");
    r.force_cpu = true;
    r.output_format = "png";
    auto result = upscale_single_image(app(), r);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->mode, "cpu");
    EXPECT_EQ(result->output_path, m_root / "out.png");
    // 20 × 12 at scale 2 gives 40 × 24.
    EXPECT_EQ(result->width, 40u);
    EXPECT_EQ(result->height, 24u);
    EXPECT_EQ(result->error, std::nullopt);
    EXPECT_FALSE(fs::exists(m_root / "neural-ran"));
    EXPECT_TRUE(tmp_entries().empty()) << "the intermediate file must be removed";
}

// Without install_gpu the probe finds no card and the CPU runs directly under the "CPU: " label,
// while a forced CPU run reports "CPU Upscale: ".
TEST_F(PipelineTest, NoGraphicsUsesTheCpuWithItsOwnErrorLabel) {
    test::write_file(input(), "not an image at all");
    auto result = upscale_single_image(app(), request(m_root / "out.jpg"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "CPU: Bild laden fehlgeschlagen: The image format could not be determined");

    UpscaleRequest forced = request(m_root / "out.jpg");
    forced.force_cpu = true;
    result = upscale_single_image(app(), forced);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "CPU Upscale: Bild laden fehlgeschlagen: The image format could not be determined");
}

// With a card and a program that copies a 7 × 5 PNG to its -o path, mode is "gpu" and the reported
// size is that file's, not input times scale.
TEST_F(PipelineTest, NeuralSuccessReportsGpu) {
    install_gpu();
    // Writes a 7 × 5 PNG (the input copied would do too) where -o points.
    const std::string produced = m_root / "neural-output.png";
    test::write_png_file(test::pattern_image(7, 5, ColorType::rgba8), produced);
    // The loop shifts through the arguments and copies when $1 is -o, at which point $2 is the
    // output path.
    install_neural_program("while [ $# -gt 0 ]; do [ \"$1\" = -o ] && /bin/cp " +
                           test::sh_quote(produced) + " \"$2\"; shift; done");
    auto result = upscale_single_image(app(), request(m_root / "out.jpg"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->mode, "gpu");
    EXPECT_EQ(result->width, 7u);
    EXPECT_EQ(result->height, 5u);
    EXPECT_TRUE(tmp_entries().empty());
}

// The neural program knows no EXIF orientation and no ICC profile: a photo on
// its side in Display P3 reaches it as an upright sRGB copy, which is gone
// when the job ends. This stand-in records the path it was given and
// "enlarges" by copying it, so the result has the copy's size.
class NeuralInputTest : public PipelineTest {
protected:
    // Parses -i and -o, writes the -i path to given-input, then copies input to output, so the
    // result has the size of whatever file the program received.
    void install_copying_program() const {
        install_neural_program("in=; out=; while [ $# -gt 0 ]; do case \"$1\" in -i) in=\"$2\";; "
                               "-o) out=\"$2\";; esac; "
                               "shift; done; echo \"$in\" > " +
                               test::sh_quote(given()) + "; /bin/cp \"$in\" \"$out\"");
    }
    std::string given() const { return m_root / "given-input"; }
    std::string given_path() const {
        // Only the first line the script wrote is read.
        std::ifstream in(given());
        std::string line;
        std::getline(in, line);
        return line;
    }
    // Copies a fixture from QM_FIXTURES_DIR/imaging into in/ and returns the new path; copy_file
    // throws if that path already exists.
    std::string use_fixture(const std::string& name) const {
        const std::string path = m_root / ("in/" + name);
        fs::copy_file(fs::path(QM_FIXTURES_DIR) / "imaging" / name, path);
        return path;
    }
};

// The stored 16 × 24 JPEG with orientation 6 reaches the program as an upright copy, so the result
// is 24 × 16; the copy sits in TMPDIR with the qm_upright_ prefix and is gone after the call.
TEST_F(NeuralInputTest, APhotoOnItsSideInDisplayP3GoesAsAnUprightSrgbCopy) {
    install_gpu();
    install_copying_program();
    UpscaleRequest r = request(m_root / "out.png");
    r.input_path = use_fixture("orient_6_p3.jpg"); // stored 16 × 24, shown 24 × 16
    auto result = upscale_single_image(app(), r);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->mode, "gpu");
    EXPECT_EQ(result->width, 24u);
    EXPECT_EQ(result->height, 16u);
    const std::string copy = given_path();
    EXPECT_EQ(fs::path(copy).parent_path(), fs::path(tmpdir()));
    EXPECT_TRUE(fs::path(copy).filename().string().starts_with("qm_upright_")) << copy;
    EXPECT_FALSE(fs::exists(copy)) << "the copy must be removed";
    EXPECT_TRUE(tmp_entries().empty());
    // Top left of the upright picture is the red block, more saturated in
    // sRGB than its stored P3 values (230, 30, 30).
    const imaging::Image out = test::decode_file(result->output_path);
    // Samples pixel (2, 2) of the output, inside the red block: after conversion to sRGB, red is
    // above 240 and green below 20.
    const std::uint8_t* corner = out.row(2) + 2 * imaging::bytes_per_pixel(out.color_type());
    EXPECT_GT(corner[0], 240);
    EXPECT_LT(corner[1], 20);
}

// The copy is held as its run's own while the program reads it, and a copy
// a killed run left behind is removed by the next run; a file that only
// shares the prefix stays.
TEST_F(NeuralInputTest, TheUprightCopyIsLockedWhileInUseAndAKilledRunsCopyIsRemoved) {
    install_gpu();
    // The script asks flock -n whether the input can be locked; "held" shows the pipeline keeps a
    // lock on the upright copy while the program runs.
    install_neural_program(
        "in=; out=; while [ $# -gt 0 ]; do case \"$1\" in -i) in=\"$2\";; -o) out=\"$2\";; esac; "
        "shift; done; if flock -n \"$in\" true; then echo free; else echo held; fi > " +
        test::sh_quote(given()) + "; /bin/cp \"$in\" \"$out\"");
    // A file holding the PNG signature, named like the pipeline's copies and locked by no one, is
    // treated as abandoned and removed.
    test::write_file(tmpdir() + "/qm_upright_Ab3xY9.png", std::string("\x89PNG\r\n\x1a\n", 8));
    // Shares the prefix but not the copy's name form, so it must survive.
    test::write_file(tmpdir() + "/qm_upright_notes.txt", "not ours");
    UpscaleRequest r = request(m_root / "out.png");
    r.input_path = use_fixture("orient_6_p3.jpg");
    auto result = upscale_single_image(app(), r);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->mode, "gpu");
    EXPECT_EQ(given_path(), "held");
    // Only the non-matching file remains: the planted copy and this run's copy are both gone.
    EXPECT_EQ(tmp_entries(), std::set<std::string>{"qm_upright_notes.txt"});
}

// An upright PNG with no colour profile is handed to the program by its own path, and no copy is
// made.
TEST_F(NeuralInputTest, AnUprightUntaggedPhotoGoesAsItIs) {
    install_gpu();
    install_copying_program();
    UpscaleRequest r = request(m_root / "out.png");
    r.input_path = use_fixture("orient_1.png"); // with an eXIf chunk saying "upright"
    auto result = upscale_single_image(app(), r);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(given_path(), r.input_path);
    EXPECT_EQ(result->width, 24u);
    EXPECT_TRUE(tmp_entries().empty());
}

// Each of the eight orientation fixtures, on the forced CPU path, must come out 48 × 32 (its
// upright 24 × 16 doubled) with the colours within 6 levels.
TEST_F(NeuralInputTest, TheCpuPathTurnsEveryOrientationUpright) {
    for (int value = 1; value <= 8; ++value) {
        UpscaleRequest r = request(m_root / ("out" + std::to_string(value) + ".png"));
        r.input_path = use_fixture("orient_" + std::to_string(value) + ".webp");
        r.force_cpu = true;
        auto result = upscale_single_image(app(), r);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result->width, 48u) << value;
        EXPECT_EQ(result->height, 32u) << value;
        // The red block top left, the cyan one bottom right.
        const imaging::Image out = test::decode_file(result->output_path);
        const std::size_t bpp = imaging::bytes_per_pixel(out.color_type());
        // Pixels (6, 6) and (42, 26) fall inside the two blocks in the doubled picture.
        const std::uint8_t* top_left = out.row(6) + 6 * bpp;
        const std::uint8_t* bottom_right = out.row(26) + 42 * bpp;
        EXPECT_NEAR(top_left[0], 230, 6) << value;
        EXPECT_NEAR(top_left[1], 30, 6) << value;
        EXPECT_NEAR(bottom_right[0], 30, 6) << value;
        EXPECT_NEAR(bottom_right[2], 220, 6) << value;
    }
    EXPECT_TRUE(tmp_entries().empty());
}

// A failing neural program leads to one CPU run and exactly one standard-error line holding the
// program error, trailing newline included, in parentheses.
TEST_F(PipelineTest, NeuralFailureFallsBackToTheCpuOnceWithOneLogLine) {
    install_gpu();
    install_neural_program("echo 'vkCreateInstance failed' >&2; exit 1");
    std::optional<Result<UpscaleResult>> result;
    const std::string log = capture_stderr(
        [&] { result.emplace(upscale_single_image(app(), request(m_root / "out.jpg"))); });
    ASSERT_TRUE(result->ok()) << result->error();
    EXPECT_EQ((*result)->mode, "cpu");
    EXPECT_EQ((*result)->width, 40u);
    EXPECT_EQ(log, "[Upscaler] GPU fehlgeschlagen (Real-ESRGAN Fehler: vkCreateInstance failed\n)"
                   ", nutze CPU...\n");
}

// Removing app/models makes the models search fail, so the pipeline falls back with the models
// message.
TEST_F(PipelineTest, MissingModelsFolderFallsBackToTheCpu) {
    install_gpu();
    fs::remove(m_root.path() / "app/models");
    install_neural_program("exit 0");
    std::optional<Result<UpscaleResult>> result;
    const std::string log = capture_stderr(
        [&] { result.emplace(upscale_single_image(app(), request(m_root / "out.jpg"))); });
    // Checked after the run: if any later candidate exists it is found instead and the expected
    // log no longer applies.
    if (fs::exists("/opt/realesrgan/models") || fs::exists("../build/models") ||
        fs::exists("models"))
        GTEST_SKIP() << "a models folder elsewhere on this machine is found first";
    ASSERT_TRUE(result->ok()) << result->error();
    EXPECT_EQ((*result)->mode, "cpu");
    EXPECT_EQ(log, "[Upscaler] GPU fehlgeschlagen (models/ Ordner nicht gefunden), nutze CPU...\n");
}

// A program killed with empty standard error plus garbage input for the CPU: both errors are
// joined by " | ", and the GPU part is the bare prefix, hence the double space.
TEST_F(PipelineTest, BothEnginesFailingGivesTheCombinedText) {
    install_gpu();
    install_neural_program("kill -9 $$");
    test::write_file(input(), "garbage");
    std::optional<Result<UpscaleResult>> result;
    capture_stderr([&] { result.emplace(upscale_single_image(app(), request(m_root / "o.jpg"))); });
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error(), "GPU: Real-ESRGAN Fehler:  | CPU: Bild laden fehlgeschlagen: The "
                               "image format could not be determined");
}

// Exit 0 without writing the output gives an ok Result whose success is false, with error "Kein
// Output", mode gpu, an empty output path and no file at the requested path.
TEST_F(PipelineTest, EngineWithoutOutputIsAResultNotAnError) {
    install_gpu();
    install_neural_program("exit 0");
    auto result = upscale_single_image(app(), request(m_root / "out.jpg"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->error, "Kein Output");
    EXPECT_EQ(result->mode, "gpu");
    EXPECT_EQ(result->output_path, "");
    EXPECT_FALSE(fs::exists(m_root / "out.jpg"));
}

// Every way a run can end after its intermediate was named leaves the
// temporary folder as it was: a fit that fails, a neural program that fails
// after writing part of its file (and a CPU fallback that fails too), one
// that succeeds without a file worth reading, and a finished run.
TEST_F(PipelineTest, NoRunLeavesAnIntermediateBehind) {
    {
        UpscaleRequest r = request(m_root / "out.jpg");
        r.force_cpu = true;
        // target_size 0 makes fitting produce an empty picture, so the run fails under the
        // "Post-Processing: " prefix.
        r.target_size = 0; // an empty picture that no encoder takes
        auto result = upscale_single_image(app(), r);
        ASSERT_FALSE(result.ok());
        // rfind(prefix, 0) == 0 tests that the text starts with the prefix.
        EXPECT_EQ(result.error().rfind("Post-Processing: ", 0), 0u) << result.error();
        EXPECT_TRUE(tmp_entries().empty());
    }
    // From here on a card is present, so the later runs go through the neural program first.
    install_gpu();
    {
        // The program writes a partial file at its -o path, then fails; the
        // CPU fallback fails on the same input.
        install_neural_program(
            R"(while [ "$1" != -o ]; do shift; done; printf 'partial' > "$2"; exit 1)");
        // Garbage input makes the CPU fallback fail too, so the combined error starts with the GPU
        // part.
        test::write_file(input(), "garbage");
        std::optional<Result<UpscaleResult>> result;
        capture_stderr(
            [&] { result.emplace(upscale_single_image(app(), request(m_root / "o.jpg"))); });
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->error().rfind("GPU: Real-ESRGAN Fehler:", 0), 0u) << result->error();
        EXPECT_TRUE(tmp_entries().empty());
    }
    {
        // Success with a file that is no image: the fit fails.
        install_neural_program(R"(while [ "$1" != -o ]; do shift; done; printf 'junk' > "$2")");
        UpscaleRequest r = request(m_root / "o.jpg");
        // With a target size the program's output is decoded for fitting, and 'junk' cannot be
        // decoded.
        r.target_size = 100;
        auto result = upscale_single_image(app(), r);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().rfind("Post-Processing: ", 0), 0u) << result.error();
        EXPECT_TRUE(tmp_entries().empty());
    }
    {
        // A valid input is restored so the last run can succeed.
        test::write_png_file(test::pattern_image(20, 12, ColorType::rgb8), input());
        UpscaleRequest r = request(m_root / "done.png");
        r.force_cpu = true;
        r.output_format = "png";
        auto result = upscale_single_image(app(), r);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_TRUE(result->success);
        EXPECT_TRUE(tmp_entries().empty());
    }
}

// Keeps 50 reserved intermediates alive at once; each has a distinct path and exists as a file
// until its Intermediate is destroyed.
TEST_F(PipelineTest, IntermediatesAreReservedExclusivelyAndRemovedWhenDropped) {
    std::vector<Intermediate> held;
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        auto reserved = Intermediate::reserve(app());
        ASSERT_TRUE(reserved.ok()) << reserved.error();
        names.insert(reserved->path());
        held.push_back(std::move(*reserved));
    }
    EXPECT_EQ(names.size(), 50u);
    EXPECT_EQ(tmp_entries().size(), 50u);
    // Held files are alive: a clean-up leaves them.
    EXPECT_EQ(remove_abandoned_intermediates(tmpdir()), 0u);
    held.clear();
    EXPECT_TRUE(tmp_entries().empty());

    // A name already on disk (another process's) is never taken.
    const std::string next = make_intermediate_path(app());
    // For ".../qm_tmp_123.png" this yields "123": the start is just past the last underscore, and
    // the length drops that underscore and the four characters of ".png".
    const std::string stamp = next.substr(next.rfind('_') + 1, next.size() - next.rfind('_') - 5);
    for (int ahead = 1; ahead <= 3; ++ahead)
        test::write_file(
            tmpdir() + "/qm_tmp_" + std::to_string(std::stoull(stamp) + ahead) + ".png", "x");
    auto reserved = Intermediate::reserve(app());
    ASSERT_TRUE(reserved.ok());
    EXPECT_EQ(test::read_file(reserved->path()), "");
}

// Four threads make 100 names each, 400 in all, with no repeats; each starts with TMPDIR/qm_tmp_
// and ends in .png.
TEST_F(PipelineTest, IntermediateNamesNeverRepeatWithinTheProcess) {
    std::vector<std::string> names(400);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread writes every fourth slot from its own offset, so the slots are disjoint
            // and the vector needs no lock.
            for (int i = t; i < 400; i += 4)
                names[i] = make_intermediate_path(app());
        });
    for (auto& th : threads)
        th.join();
    const std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    for (const auto& n : names) {
        EXPECT_EQ(n.rfind(tmpdir() + "/qm_tmp_", 0), 0u) << n;
        EXPECT_EQ(n.substr(n.size() - 4), ".png");
    }
    // Without TMPDIR in the handle's environment, names go under /tmp.
    const auto without_tmpdir = platform::AppHandle::for_executable("/x/y", {"PATH=/bin"});
    EXPECT_EQ(make_intermediate_path(without_tmpdir).rfind("/tmp/qm_tmp_", 0), 0u);
}

class BatchTest : public PipelineTest {
protected:
    // force_cpu keeps batches from probing a card; outputs go to a nested folder that does not yet
    // exist.
    BatchRequest batch(std::vector<std::string> inputs) const {
        BatchRequest b;
        b.input_paths = std::move(inputs);
        b.output_dir = m_root / "out/nested";
        b.model = "realesrgan-x4plus";
        b.scale = 2;
        b.force_cpu = true;
        return b;
    }
};

// The missing middle input does not stop the batch: 2 successes, 1 failure, results in input
// order. With target_size 64 names become <stem>_64.jpg, and the stem drops only the last
// extension, so my.photo.png gives my.photo_64.jpg.
TEST_F(BatchTest, NamesOutputsAndRecordsFailuresInOrder) {
    fs::create_directories(m_root.path() / "in2");
    test::write_png_file(test::pattern_image(5, 4, ColorType::rgba8), m_root / "in2/my.photo.png");
    BatchRequest b = batch({input(), m_root / "in/absent.png", m_root / "in2/my.photo.png"});
    b.target_size = 64;
    auto result = upscale_batch(app(), b);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->total, 3u);
    EXPECT_EQ(result->success, 2u);
    EXPECT_EQ(result->failed, 1u);
    ASSERT_EQ(result->results.size(), 3u);
    EXPECT_EQ(result->results[0].output_path, b.output_dir + "/photo_64.jpg");
    EXPECT_EQ(result->results[0].width, 64u);
    // A failed entry equals make_failed_entry_result built from the pipeline's error text and
    // carries no mode.
    EXPECT_EQ(result->results[1], make_failed_entry_result("Input not found: " + b.input_paths[1]));
    EXPECT_EQ(result->results[1].mode, std::nullopt);
    EXPECT_EQ(result->results[2].output_path, b.output_dir + "/my.photo_64.jpg");
}

// batch_output_name uses the requested webp extension, yet the path the batch reports for that
// entry ends in .jpg.
TEST_F(BatchTest, FormatNamesTheFileAndThePipelineFixesTheExtension) {
    BatchRequest b = batch({input()});
    b.output_format = "webp";
    EXPECT_EQ(batch_output_name(input(), b), "photo_upscaled.webp");
    auto result = upscale_batch(app(), b);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->results[0].output_path, b.output_dir + "/photo_upscaled.jpg");

    b.output_format.reset();
    // A dot file keeps its whole name as stem, ".." gives an empty stem, and a target size
    // replaces "_upscaled" with "_<size>".
    EXPECT_EQ(batch_output_name(m_root / "in/.hidden", b), ".hidden_upscaled.jpg");
    EXPECT_EQ(batch_output_name("/in/..", b), "_upscaled.jpg");
    b.target_size = 3000;
    EXPECT_EQ(batch_output_name("/in/a.png", b), "a_3000.jpg");
}

// Outputs with the same stem get _2 and _3 in input order, even when the third input is the first
// file again.
TEST_F(BatchTest, SameStemsDoNotOverwriteEachOther) {
    fs::create_directories(m_root.path() / "other");
    test::write_png_file(test::pattern_image(9, 9, ColorType::rgb8), m_root / "other/photo.jpg");
    BatchRequest b = batch({input(), m_root / "other/photo.jpg", input()});
    auto result = upscale_batch(app(), b);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(result->success, 3u);
    EXPECT_EQ(result->results[0].output_path, b.output_dir + "/photo_upscaled.jpg");
    EXPECT_EQ(result->results[1].output_path, b.output_dir + "/photo_upscaled_2.jpg");
    EXPECT_EQ(result->results[2].output_path, b.output_dir + "/photo_upscaled_3.jpg");
    // Widths 40 and 18 confirm the second output came from the 9 × 9 picture, not the 20 × 12 one.
    EXPECT_EQ(test::decode_file(result->results[0].output_path).width(), 40u);
    EXPECT_EQ(test::decode_file(result->results[1].output_path).width(), 18u);
}

// The output folder is created before any input is read; a path under a regular file fails with
// the errno 20 text and leaves TMPDIR empty.
TEST_F(BatchTest, UncreatableFolderFailsBeforeAnyInput) {
    test::write_file(m_root / "a-file", "x");
    BatchRequest b = batch({input()});
    b.output_dir = m_root / "a-file/sub";
    auto result = upscale_batch(app(), b);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Output-Ordner Fehler: Not a directory (os error 20)");
    EXPECT_TRUE(tmp_entries().empty());
}

// An empty input list still creates out/nested and returns exactly make_batch_result of no
// entries.
TEST_F(BatchTest, EmptyListStillCreatesTheFolder) {
    auto result = upscale_batch(app(), batch({}));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, make_batch_result({}));
    EXPECT_TRUE(fs::is_directory(m_root / "out/nested"));
}

} // namespace
} // namespace qm::upscaler
