// Hostile and odd inputs, end to end through the real `quillmere-engine` on
// the CPU path: broken and oversized image files, special files where an
// image should be, awkward paths, extreme factors and target sizes, and
// output folders that cannot take the result. Every run must answer with the
// documented error text or a sound result, stay up (status 0 or 1, no
// signal, no hang), and leave what was on disk before intact: a sentinel file
// waits at the output path of every run that fails, and no temporary file of
// ours stays in the output folder.
#include "engine_runner.hpp"
#include "unit/upscaler/image_files.hpp"

#include "imaging/codec.hpp"

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;

const std::string sentinel_text = "earlier file, must survive\n";

std::string fixture_bytes(const std::string& name) {
    return test::read_file(fs::path(QM_FIXTURES_DIR) / "imaging" / name);
}

using test::cpu_request;
using test::names_in;

// Runs into the engine folders, each failed one with a sentinel at its output.
class EngineFixture : public test::EngineFolders {
protected:
    std::string small_png(const std::string& name = "small.png") const {
        const std::string path = in_dir() / name;
        test::write_png_file(test::pattern_image(8, 6, imaging::ColorType::rgb8), path);
        return path;
    }
    // Puts the sentinel where a run will try to write.
    static void place_sentinel(const fs::path& path) { test::write_file(path, sentinel_text); }

    // A failed single run: the documented error, the sentinel unchanged, no
    // file of ours left in the folder beside it.
    void expect_failure(const test::EngineRun& run, const std::string& error,
                        const fs::path& sentinel) const {
        EXPECT_FALSE(run.ok()) << run.output.stdout_text;
        EXPECT_EQ(run.error, error);
        EXPECT_EQ(test::read_file(sentinel), sentinel_text) << "the earlier file was damaged";
        for (const auto& name : names_in(sentinel.parent_path()))
            EXPECT_EQ(name, sentinel.filename().string()) << "left behind: " << name;
    }
    void expect_error_prefix(const test::EngineRun& run, const std::string& prefix,
                             const fs::path& sentinel) const {
        EXPECT_FALSE(run.ok()) << run.output.stdout_text;
        EXPECT_EQ(run.error.rfind(prefix, 0), 0u) << run.error;
        EXPECT_EQ(test::read_file(sentinel), sentinel_text) << "the earlier file was damaged";
        for (const auto& name : names_in(sentinel.parent_path()))
            EXPECT_EQ(name, sentinel.filename().string()) << "left behind: " << name;
    }
    // A finished single run: the file is where the answer says, has the
    // answer's size, and no intermediate file is left.
    void expect_finished(const test::EngineRun& run, std::uint32_t width,
                         std::uint32_t height) const {
        ASSERT_TRUE(run.ok()) << run.output.stderr_text;
        EXPECT_EQ(run.answer["success"], true);
        EXPECT_EQ(run.answer["width"], width);
        EXPECT_EQ(run.answer["height"], height);
        const std::string written = run.answer["output_path"];
        auto size = imaging::read_dimensions_from_file(written);
        ASSERT_TRUE(size.ok()) << size.error();
        EXPECT_EQ(size->width, width);
        EXPECT_EQ(size->height, height);
        EXPECT_TRUE(names_in(tmp_dir()).empty()) << "an intermediate file was left behind";
    }

    test::EngineRun upscale(const json& request) const {
        return test::run_engine({"upscale_image", test::request_args(request)}, tmp_dir());
    }
};

// ---------------------------------------------------------------------------
// Broken and oversized image files.

std::uint32_t crc32_of(const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}
std::string le16(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}

std::string png_chunk(const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data +
           be32(crc32_of(type + data));
}

// A PNG whose (valid) header claims 60,000 × 60,000 RGBA pixels, 14.4 GB.
std::string png_bomb() {
    const std::string ihdr = be32(60000) + be32(60000) + std::string("\x08\x06\x00\x00\x00", 5);
    // A real zlib stream of a few zero bytes: the pixels are never reached.
    const std::string idat("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) +
           png_chunk("IEND", "");
}

// A baseline JPEG frame header of 65,535 × 65,535 × 3 (12.9 GB), then the end.
std::string jpeg_bomb() {
    std::string sof("\xff\xc0\x00\x11\x08", 5);
    sof += "\xff\xff\xff\xff";
    sof += std::string("\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01", 10);
    return std::string("\xff\xd8", 2) + sof + std::string("\xff\xd9", 2);
}

std::string riff_webp(const std::string& fourcc, const std::string& payload) {
    const std::string body =
        "WEBP" + fourcc + le32(static_cast<std::uint32_t>(payload.size())) + payload;
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// Lossless WebP header: 16,384 × 16,384 with alpha (1 GiB as RGBA).
std::string webp_lossless_bomb() {
    const std::uint32_t bits = (16384u - 1) | ((16384u - 1) << 14) | (1u << 28);
    std::string header(1, '\x2f');
    header += le32(bits);
    header.append(16, '\0');
    return riff_webp("VP8L", header);
}

// Lossy WebP key frame header: 16,383 × 16,383 (805 MB as RGB).
std::string webp_lossy_bomb() {
    const std::uint32_t tag = (1u << 4) | (1000u << 5); // key frame, shown, first partition
    std::string frame = le32(tag).substr(0, 3) + "\x9d\x01\x2a" + le16(16383) + le16(16383);
    return riff_webp("VP8 ", frame + std::string(1200, '\0'));
}

std::string truncated(const std::string& bytes, std::size_t keep) {
    return bytes.substr(0, keep);
}

// Every seventh byte of the last two thirds flipped: the header survives, the
// data does not.
std::string corrupted(std::string bytes) {
    for (std::size_t i = bytes.size() / 3; i + 4 < bytes.size(); i += 7)
        bytes[i] ^= 0x5a;
    return bytes;
}

struct BrokenFileCase {
    const char* name;
    const char* file_name;
    std::function<std::string()> bytes;
    std::string error; // exact, or a prefix when `prefix_only`
    bool prefix_only = false;
};

void PrintTo(const BrokenFileCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string load_failed = "CPU Upscale: Bild laden fehlgeschlagen: ";
const std::string unknown_format = load_failed + "The image format could not be determined";
const std::string too_large = load_failed + "Memory limit exceeded";

class BrokenFile : public EngineFixture, public ::testing::WithParamInterface<BrokenFileCase> {};

TEST_P(BrokenFile, FailsWithTheLoaderTextAndKeepsTheEarlierFile) {
    const auto& c = GetParam();
    const std::string input = in_dir() / c.file_name;
    test::write_file(input, c.bytes());
    const fs::path output = out_dir() / "result.jpg";
    place_sentinel(output);

    const auto started = std::chrono::steady_clock::now();
    const auto run = upscale(cpu_request(input, output));
    // Refusing a bomb costs nothing: the header alone decides.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    if (c.prefix_only)
        expect_error_prefix(run, c.error, output);
    else
        expect_failure(run, c.error, output);
    EXPECT_TRUE(names_in(tmp_dir()).empty()) << "nothing is written before the image decodes";
}

INSTANTIATE_TEST_SUITE_P(
    EachFormat, BrokenFile,
    ::testing::Values(
        BrokenFileCase{"png_zero_bytes", "zero.png", [] { return std::string(); }, unknown_format},
        BrokenFileCase{"jpeg_zero_bytes", "zero.jpg", [] { return std::string(); }, unknown_format},
        BrokenFileCase{"webp_zero_bytes", "zero.webp", [] { return std::string(); },
                       unknown_format},
        BrokenFileCase{"png_cut_in_header", "cut.png",
                       [] { return truncated(fixture_bytes("png_rgb_8.png"), 20); },
                       load_failed + "PNG decoding failed: end of stream"},
        BrokenFileCase{"png_cut_in_data", "cut.png",
                       [] { return truncated(fixture_bytes("png_rgb_8.png"), 89); },
                       load_failed + "PNG decoding failed: end of stream"},
        BrokenFileCase{"png_corrupt_data", "bad.png",
                       [] { return corrupted(fixture_bytes("png_rgb_8.png")); },
                       load_failed + "PNG decoding failed: ", true},
        BrokenFileCase{"jpeg_cut_before_frame", "cut.jpg",
                       [] { return truncated(fixture_bytes("jpeg_420.jpg"), 20); },
                       load_failed + "JPEG decoding failed: the data ends before the frame header"},
        BrokenFileCase{"jpeg_cut_before_scan", "cut.jpg",
                       [] { return truncated(fixture_bytes("jpeg_420.jpg"), 333); },
                       load_failed + "JPEG decoding failed: ", true},
        BrokenFileCase{"jpeg_corrupt_tables", "bad.jpg",
                       [] { return corrupted(fixture_bytes("jpeg_420.jpg")); },
                       load_failed + "JPEG decoding failed: ", true},
        BrokenFileCase{"webp_lossy_cut", "cut.webp",
                       [] { return truncated(fixture_bytes("webp_lossy_rgb.webp"), 62); },
                       load_failed + "WebP decoding failed: not enough data"},
        BrokenFileCase{"webp_lossless_cut", "cut.webp",
                       [] { return truncated(fixture_bytes("webp_lossless_rgba.webp"), 38); },
                       load_failed + "WebP decoding failed: not enough data"},
        BrokenFileCase{"webp_lossless_corrupt", "bad.webp",
                       [] { return corrupted(fixture_bytes("webp_lossless_rgba.webp")); },
                       load_failed + "WebP decoding failed: ", true},
        BrokenFileCase{"random_bytes", "noise.png",
                       [] {
                           std::mt19937 random(7);
                           std::string bytes(4096, '\0');
                           for (char& b : bytes)
                               b = static_cast<char>(random());
                           return bytes;
                       },
                       unknown_format},
        BrokenFileCase{"png_bomb", "bomb.png", png_bomb, too_large},
        BrokenFileCase{"jpeg_bomb", "bomb.jpg", jpeg_bomb, too_large},
        BrokenFileCase{"webp_lossless_bomb", "bomb.webp", webp_lossless_bomb, too_large},
        BrokenFileCase{"webp_lossy_bomb", "bomb.webp", webp_lossy_bomb, too_large},
        // The content decides the format, not the name.
        BrokenFileCase{"png_bomb_named_jpg", "bomb.jpg", png_bomb, too_large}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A bomb's refusal must not cost its claimed size in memory either.
TEST_F(EngineFixture, BombsAreRefusedWithoutTheirMemory) {
    const fs::path output = out_dir() / "result.jpg";
    for (const auto& bytes : {png_bomb(), jpeg_bomb(), webp_lossless_bomb(), webp_lossy_bomb()}) {
        const std::string input = in_dir() / "bomb";
        test::write_file(input, bytes);
        const auto run = upscale(cpu_request(input, output));
        EXPECT_EQ(run.error, too_large);
    }
    rusage usage{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    // ru_maxrss is in KiB: the largest of all four engine processes. The
    // sanitizers' own bookkeeping is part of it in those builds.
    EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "KiB";
}

// A JPEG cut inside its scan decodes with a warning: the missing rows come
// out grey, and the image is finished at its full size.
TEST_F(EngineFixture, JpegCutInsideItsScanIsStillFinished) {
    const std::string whole = in_dir() / "whole.jpg";
    test::write_jpeg_file(test::pattern_image(64, 48, imaging::ColorType::rgb8), whole);
    const std::string bytes = test::read_file(whole);
    const std::string input = in_dir() / "cut.jpg";
    test::write_file(input, bytes.substr(0, bytes.size() * 6 / 10));
    expect_finished(upscale(cpu_request(input, out_dir() / "result.jpg")), 128, 96);
}

// ---------------------------------------------------------------------------
// Special files where an image should be.

TEST_F(EngineFixture, SpecialFilesAsInputAnswerAtOnce) {
    const std::string directory = in_dir() / "a folder.png";
    fs::create_directories(directory);
    const std::string fifo = in_dir() / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string dangling = in_dir() / "gone.png";
    fs::create_symlink(in_dir() / "nothing-here.png", dangling);
    const std::string loop = in_dir() / "loop.png";
    fs::create_symlink(loop, loop);

    struct Case {
        std::string input;
        std::string error;
    };
    const Case cases[] = {
        {directory, "CPU Upscale: Datei lesen fehlgeschlagen: Is a directory (os error 21)"},
        // Nobody ever writes to the FIFO: a blocking open would hang for good.
        {fifo, "CPU Upscale: Datei lesen fehlgeschlagen: Not a regular file: " + fifo},
        {"/dev/zero", "CPU Upscale: Datei lesen fehlgeschlagen: Not a regular file: /dev/zero"},
        {dangling, "Input not found: " + dangling},
        {loop, "Input not found: " + loop},
    };
    const fs::path output = out_dir() / "result.jpg";
    place_sentinel(output);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto started = std::chrono::steady_clock::now();
        const auto run = upscale(cpu_request(c.input, output));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        expect_failure(run, c.error, output);
    }

    // The same through the save copy, both ways it can go: refused, not
    // waited on.
    const fs::path saved_png = out_dir() / "saved.png";
    place_sentinel(saved_png);
    const Case copies[] = {
        {fifo, "the source path is neither a regular file nor a symlink to a regular file"},
        {directory, "the source path is neither a regular file nor a symlink to a regular file"},
        {"/dev/zero", "the source path is neither a regular file nor a symlink to a regular file"},
        {dangling, "No such file or directory (os error 2)"},
    };
    for (const auto& c : copies) {
        SCOPED_TRACE("copy_file " + c.input);
        const auto run = test::run_engine(
            {"copy_file", json{{"src", c.input}, {"dst", saved_png.string()}}.dump()}, tmp_dir());
        EXPECT_EQ(run.error, c.error);
        EXPECT_EQ(test::read_file(saved_png), sentinel_text);
    }
    // A JPEG destination decodes the source first: the reader's own words.
    const Case reencodes[] = {
        {fifo, "Not a regular file: " + fifo},
        {directory, "Is a directory (os error 21)"},
    };
    for (const auto& c : reencodes) {
        SCOPED_TRACE("copy_file to JPEG " + c.input);
        const auto run = test::run_engine(
            {"copy_file", json{{"src", c.input}, {"dst", output.string()}}.dump()}, tmp_dir());
        EXPECT_EQ(run.error, c.error);
        EXPECT_EQ(test::read_file(output), sentinel_text);
    }
    EXPECT_EQ(names_in(out_dir()).size(), 2u) << "a temporary file was left behind";
}

// With graphics support found, the input goes to the neural upscaler, which
// opens it blocking: a FIFO without a writer would hold it for good. Only a
// regular file may reach it; for anything else the attempt fails at once and
// the CPU path says why.
TEST_F(EngineFixture, SpecialFilesNeverReachTheNeuralUpscaler) {
    const fs::path bin = m_dir.path() / "bin";
    test::write_script(bin / "nvidia-smi", "echo 'Test Card'");
    const char* inherited = std::getenv("PATH");
    const std::string path =
        "PATH=" + bin.string() + ":" + (inherited ? inherited : "/usr/bin:/bin");

    const std::string fifo = in_dir() / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = in_dir() / "pictures.png";
    fs::create_directories(directory);
    test::write_png_file(test::pattern_image(4, 4, imaging::ColorType::rgb8), directory + "/a.png");

    struct Case {
        std::string input;
        std::string cause;
    };
    const Case cases[] = {
        {fifo, "Not a regular file: " + fifo},
        {directory, "Is a directory (os error 21)"},
    };
    const fs::path output = out_dir() / "result.jpg";
    place_sentinel(output);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        json request = cpu_request(c.input, output);
        request["force_cpu"] = false;
        const auto run = test::run_engine({"upscale_image", test::request_args(request)}, tmp_dir(),
                                          std::chrono::seconds(60), {path});
        expect_failure(run,
                       "GPU: Engine-Fehler: " + c.cause +
                           " | CPU: Datei lesen fehlgeschlagen: " + c.cause,
                       output);
        EXPECT_EQ(run.output.stderr_text.rfind("[Upscaler] GPU fehlgeschlagen (Engine-Fehler: " +
                                                   c.cause + "), nutze CPU...\n",
                                               0),
                  0u)
            << run.output.stderr_text;
        EXPECT_TRUE(names_in(tmp_dir()).empty());
    }
}

TEST_F(EngineFixture, BatchGoesOnPastEveryKindOfBadInput) {
    const std::string good_png = small_png();
    const std::string good_jpg = in_dir() / "photo.jpg";
    test::write_jpeg_file(test::pattern_image(10, 10, imaging::ColorType::rgb8), good_jpg);
    const std::string empty = in_dir() / "empty.png";
    test::write_file(empty, "");
    const std::string fifo = in_dir() / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = in_dir() / "missing.png";
    const std::string bomb = in_dir() / "bomb.png";
    test::write_file(bomb, png_bomb());

    const json request = {
        {"input_paths", {good_png, empty, fifo, in_dir().string(), missing, bomb, good_jpg}},
        {"output_dir", (out_dir() / "batch").string()},
        {"model", "realesrgan-x4plus"},
        {"scale", 2},
        {"force_cpu", true}};
    const auto run = test::run_engine({"upscale_batch", test::request_args(request)}, tmp_dir());
    ASSERT_TRUE(run.ok()) << run.output.stderr_text;
    EXPECT_EQ(run.answer["total"], 7);
    EXPECT_EQ(run.answer["success"], 2);
    EXPECT_EQ(run.answer["failed"], 5);
    const auto& results = run.answer["results"];
    ASSERT_EQ(results.size(), 7u);
    EXPECT_EQ(results[0]["output_path"], (out_dir() / "batch" / "small_upscaled.jpg").string());
    EXPECT_EQ(results[1]["error"], unknown_format);
    EXPECT_EQ(results[2]["error"],
              "CPU Upscale: Datei lesen fehlgeschlagen: Not a regular file: " + fifo);
    EXPECT_EQ(results[3]["error"],
              "CPU Upscale: Datei lesen fehlgeschlagen: Is a directory (os error 21)");
    EXPECT_EQ(results[4]["error"], "Input not found: " + missing);
    EXPECT_EQ(results[5]["error"], too_large);
    EXPECT_EQ(results[6]["width"], 20);
    for (std::size_t i = 1; i <= 5; ++i)
        EXPECT_TRUE(results[i]["mode"].is_null());
    EXPECT_TRUE(names_in(tmp_dir()).empty());
}

// ---------------------------------------------------------------------------
// Awkward paths.

struct OddNameCase {
    const char* name;
    std::string file_stem;
};

void PrintTo(const OddNameCase& c, std::ostream* os) {
    *os << c.name;
}

class OddName : public EngineFixture, public ::testing::WithParamInterface<OddNameCase> {};

TEST_P(OddName, ReachesTheFileAndNamesTheResult) {
    const std::string stem = GetParam().file_stem;
    const std::string input = small_png(stem + ".png");
    const std::string output = out_dir() / (stem + ".jpg");
    expect_finished(upscale(cpu_request(input, output)), 16, 12);
    EXPECT_TRUE(fs::is_regular_file(output));

    // A batch derives the output name from the stem.
    const json batch = {{"input_paths", {input}},
                        {"output_dir", out_dir().string()},
                        {"model", "m"},
                        {"scale", 1},
                        {"force_cpu", true}};
    const auto run = test::run_engine({"upscale_batch", test::request_args(batch)}, tmp_dir());
    ASSERT_TRUE(run.ok()) << run.output.stderr_text;
    EXPECT_EQ(run.answer["success"], 1);
    EXPECT_EQ(run.answer["results"][0]["output_path"],
              (out_dir() / (stem + "_upscaled.jpg")).string());
    EXPECT_TRUE(fs::is_regular_file(out_dir() / (stem + "_upscaled.jpg")));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OddName,
    ::testing::Values(OddNameCase{"spaces", "my holiday  photo "},
                      OddNameCase{"newline", "two\nlines"},
                      OddNameCase{"leading_dash", "-o --help"},
                      OddNameCase{"quotes_and_backslash", "say \"cheese\" \\ 'now'"},
                      OddNameCase{"non_ascii", "Größe \xE2\x9C\x93 \xF0\x9F\x98\x80"},
                      OddNameCase{"several_dots", "..a.b.c"},
                      // Long, but with the batch's "_upscaled.jpg" still
                      // within the 255 bytes a name may have.
                      OddNameCase{"long_name", std::string(235, 'n')}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EngineFixture, NamesBeyondTheSystemsLimitsGiveItsText) {
    const std::string input = small_png();
    // A name of 300 bytes: the final file cannot be created. That is found
    // before the upscale, and no intermediate file is made.
    const std::string long_output = out_dir() / (std::string(300, 'x') + ".jpg");
    auto run = upscale(cpu_request(input, long_output));
    EXPECT_EQ(run.error, "Format-Konvertierung: File name too long (os error 36)");
    EXPECT_TRUE(names_in(out_dir()).empty());
    EXPECT_TRUE(names_in(tmp_dir()).empty());

    // A path beyond PATH_MAX cannot even be looked at.
    std::string deep = in_dir().string();
    while (deep.size() < 5000) {
        deep += '/';
        deep.append(200, 'd');
    }
    run = upscale(cpu_request(deep + "/a.png", out_dir() / "a.jpg"));
    EXPECT_EQ(run.error, "Input not found: " + deep + "/a.png");

    // A batch entry whose name grows too long with its suffix fails alone.
    const std::string long_input = small_png(std::string(248, 'b') + ".png");
    const json batch = {{"input_paths", {long_input, input}},
                        {"output_dir", (out_dir() / "batch").string()},
                        {"model", "m"},
                        {"scale", 1},
                        {"force_cpu", true}};
    run = test::run_engine({"upscale_batch", test::request_args(batch)}, tmp_dir());
    ASSERT_TRUE(run.ok()) << run.output.stderr_text;
    EXPECT_EQ(run.answer["results"][0]["error"],
              "Format-Konvertierung: File name too long (os error 36)");
    EXPECT_EQ(run.answer["results"][1]["success"], true);
}

TEST_F(EngineFixture, BytesThatAreNotUtf8) {
    const std::string input = small_png();
    // A request can only carry UTF-8: raw bytes of another kind are refused by
    // the reader, with a message that is itself UTF-8.
    const std::string raw =
        "{\"request\":{\"input_path\":\"" + in_dir().string() +
        "/\xff\xfe.png\",\"output_path\":\"o.jpg\",\"model\":\"m\",\"scale\":2}}";
    auto run = test::run_engine({"upscale_image", raw}, tmp_dir());
    EXPECT_EQ(run.error.rfind("invalid args `request` for command `upscale_image`: ", 0), 0u)
        << run.error;
    // The parser quotes what it read; the stray bytes are shown as U+FFFD.
    EXPECT_NE(run.error.find("/\xEF\xBF\xBD"), std::string::npos) << run.error;

    // A temporary folder whose name is not UTF-8 still takes the intermediate.
    const fs::path odd_tmp = m_dir.path() / "tmp-\xff\xfe-latin1-\xe9";
    fs::create_directories(odd_tmp);
    const auto result = test::run_engine(
        {"upscale_image", test::request_args(cpu_request(input, out_dir() / "o.jpg"))},
        odd_tmp.string());
    ASSERT_TRUE(result.ok()) << result.output.stderr_text;
    EXPECT_EQ(result.answer["width"], 16);
    EXPECT_TRUE(names_in(odd_tmp).empty());
}

TEST_F(EngineFixture, CommandLineOddities) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--help"}, "command --help not found"},
        {{"-i", "{}"}, "command -i not found"},
        {{"upscale_image", ""},
         "invalid args `request` for command `upscale_image`: parse error at line 1, column 1: "
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
         "literal"},
        {{"upscale_image", std::string(100000, '[')},
         "invalid args `request` for command `upscale_image`: parse error at line 1, column "
         "100001: syntax error while parsing value - unexpected end of input; expected '[', '{', "
         "or a literal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(test::run_engine(c.args, tmp_dir()).error, c.error);
    }
}

// ---------------------------------------------------------------------------
// Extreme factors and target sizes.

struct FactorCase {
    int scale;
    std::uint32_t width, height; // 0: fails
};

void PrintTo(const FactorCase& c, std::ostream* os) {
    *os << "scale " << c.scale;
}

class Factor : public EngineFixture, public ::testing::WithParamInterface<FactorCase> {};

TEST_P(Factor, EnlargesOrSaysWhy) {
    const auto& c = GetParam();
    json request = cpu_request(small_png(), out_dir() / "result.jpg");
    request["scale"] = c.scale;
    if (c.width == 0) {
        place_sentinel(out_dir() / "result.jpg");
        const auto run = upscale(request);
        expect_failure(run,
                       "CPU Upscale: Speichern fehlgeschlagen: PNG encoding failed: the image has "
                       "no pixels (0 x 0)",
                       out_dir() / "result.jpg");
        return;
    }
    expect_finished(upscale(request), c.width, c.height);
}

INSTANTIATE_TEST_SUITE_P(Scales, Factor,
                         ::testing::Values(FactorCase{0, 0, 0}, FactorCase{1, 8, 6},
                                           FactorCase{3, 24, 18}, FactorCase{255, 2040, 1530}),
                         [](const auto& param_info) {
                             return "scale_" + std::to_string(param_info.param.scale);
                         });

struct TargetCase {
    std::uint32_t target;
    const char* fit_mode;
    const char* format;
    // The finished size, or the error when `error` is set.
    std::uint32_t width, height;
    const char* error = nullptr;
};

void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.target << " " << c.fit_mode << " " << c.format;
}

class TargetSize : public EngineFixture, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(TargetSize, FitsOrSaysWhy) {
    const auto& c = GetParam();
    const fs::path output = out_dir() / (std::string("result.") + c.format);
    json request = cpu_request(small_png(), output);
    request["target_size"] = c.target;
    request["fit_mode"] = c.fit_mode;
    request["output_format"] = c.format;
    if (c.error == nullptr) {
        expect_finished(upscale(request), c.width, c.height);
        return;
    }
    place_sentinel(output);
    const auto run = upscale(request);
    expect_failure(run, c.error, output);
    // The intermediate of a failed fit is removed like any other.
    EXPECT_TRUE(names_in(tmp_dir()).empty());
}

constexpr const char* empty_jpeg =
    "Post-Processing: JPEG encoding failed: the image is 0 x 0 pixels, a JPEG side must be 1 to "
    "65535 pixels";
constexpr const char* empty_png =
    "Post-Processing: PNG encoding failed: the image has no pixels (0 x 0)";
constexpr const char* huge = "Post-Processing: Image dimensions are too large";

INSTANTIATE_TEST_SUITE_P(
    Extremes, TargetSize,
    ::testing::Values(TargetCase{0, "fill_black", "jpg", 0, 0, empty_jpeg},
                      TargetCase{0, "crop_center", "png", 0, 0, empty_png},
                      TargetCase{0, "stretch", "jpg", 0, 0, empty_jpeg},
                      TargetCase{0, "none", "png", 16, 12},
                      TargetCase{1, "fill_black", "png", 1, 1},
                      TargetCase{1, "crop_center", "jpg", 1, 1},
                      TargetCase{1, "stretch", "png", 1, 1}, TargetCase{1, "none", "jpg", 16, 12},
                      TargetCase{4294967295u, "fill_black", "jpg", 0, 0, huge},
                      TargetCase{4294967295u, "crop_center", "png", 0, 0, huge},
                      TargetCase{4294967295u, "stretch", "jpg", 0, 0, huge},
                      TargetCase{4294967295u, "none", "png", 16, 12}),
    [](const auto& param_info) {
        return std::to_string(param_info.param.target) + "_" + param_info.param.fit_mode + "_" +
               param_info.param.format;
    });

// ---------------------------------------------------------------------------
// Output folders that cannot take the result.

TEST_F(EngineFixture, OutputFolderBelowARegularFile) {
    const fs::path blocker = out_dir() / "plain-file";
    place_sentinel(blocker);
    const std::string input = small_png();

    auto run = upscale(cpu_request(input, blocker / "result.jpg"));
    expect_failure(run, "Format-Konvertierung: Not a directory (os error 20)", blocker);
    // Found before the upscale: no intermediate file was made.
    EXPECT_TRUE(names_in(tmp_dir()).empty());

    const json batch = {{"input_paths", {input}},
                        {"output_dir", (blocker / "sub").string()},
                        {"model", "m"},
                        {"scale", 2},
                        {"force_cpu", true}};
    run = test::run_engine({"upscale_batch", test::request_args(batch)}, tmp_dir());
    expect_failure(run, "Output-Ordner Fehler: Not a directory (os error 20)", blocker);
    // The batch failed before any input was touched.
    EXPECT_TRUE(names_in(tmp_dir()).empty());
}

// A file system mounted for one test and unmounted (lazily) at its end.
class ScopedMount {
public:
    ScopedMount(const fs::path& at, const std::string& problem) : m_at(at), m_problem(problem) {}
    ~ScopedMount() {
        if (m_problem.empty())
            ::umount2(m_at.c_str(), MNT_DETACH);
    }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

    // A tmpfs of `size` (e.g. "64k").
    static std::unique_ptr<ScopedMount> tmpfs(const fs::path& at, const std::string& size) {
        const std::string options = "size=" + size + ",mode=0777";
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return std::make_unique<ScopedMount>(at, std::string("tmpfs: ") + std::strerror(errno));
        return std::make_unique<ScopedMount>(at, "");
    }
    // `at` bound onto itself, read-only.
    static std::unique_ptr<ScopedMount> read_only(const fs::path& at) {
        if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::make_unique<ScopedMount>(at, std::string("bind: ") + std::strerror(errno));
        auto guard = std::make_unique<ScopedMount>(at, "");
        if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            guard->m_problem_after = std::string("remount read-only: ") + std::strerror(errno);
        return guard;
    }

    // Why the mount could not be made; empty when it is in place.
    std::string problem() const { return m_problem.empty() ? m_problem_after : m_problem; }

private:
    fs::path m_at;
    std::string m_problem;
    std::string m_problem_after;
};

// Mounting needs root (CAP_SYS_ADMIN); elsewhere these cases are skipped.
#define QM_MOUNT_OR_SKIP(guard)                                                                    \
    do {                                                                                           \
        if (!(guard)->problem().empty())                                                           \
            GTEST_SKIP() << "cannot mount here (" << (guard)->problem()                            \
                         << "); needs root with CAP_SYS_ADMIN";                                    \
    } while (false)

TEST_F(EngineFixture, ReadOnlyOutputFolderAndTemporaryFolder) {
    const std::string input = small_png();
    const fs::path sentinel = out_dir() / "result.jpg";
    place_sentinel(sentinel);
    {
        const auto guard = ScopedMount::read_only(out_dir());
        QM_MOUNT_OR_SKIP(guard);
        auto run = upscale(cpu_request(input, sentinel));
        expect_failure(run, "Format-Konvertierung: Read-only file system (os error 30)", sentinel);

        const json batch = {{"input_paths", {input, input}},
                            {"output_dir", out_dir().string()},
                            {"model", "m"},
                            {"scale", 2},
                            {"force_cpu", true}};
        run = test::run_engine({"upscale_batch", test::request_args(batch)}, tmp_dir());
        ASSERT_TRUE(run.ok()) << run.output.stderr_text;
        EXPECT_EQ(run.answer["failed"], 2);
        EXPECT_EQ(run.answer["results"][1]["error"],
                  "Format-Konvertierung: Read-only file system (os error 30)");
        EXPECT_EQ(test::read_file(sentinel), sentinel_text);
    }
    {
        const auto guard = ScopedMount::read_only(tmp_dir());
        QM_MOUNT_OR_SKIP(guard);
        const auto run = upscale(cpu_request(input, sentinel));
        expect_failure(run,
                       "CPU Upscale: Speichern fehlgeschlagen: Read-only file system (os error 30)",
                       sentinel);
    }
}

// A picture of noise does not compress: 64 × 64 enlarged four times is a
// 256 × 256 image of some 200 KB however it is written.
std::string noise_png(const fs::path& dir) {
    auto image = imaging::Image::create(64, 64, imaging::ColorType::rgb8);
    std::mt19937 random(11);
    for (auto& b : image->bytes())
        b = static_cast<std::uint8_t>(random());
    const std::string path = dir / "noise.png";
    test::write_png_file(*image, path);
    return path;
}

TEST_F(EngineFixture, FullOutputFolderKeepsWhatWasThere) {
    const std::string input = noise_png(in_dir());
    const auto guard = ScopedMount::tmpfs(out_dir(), "64k");
    QM_MOUNT_OR_SKIP(guard);
    const fs::path sentinel = out_dir() / "result.png";
    place_sentinel(sentinel);

    json request = cpu_request(input, sentinel);
    request["scale"] = 4;
    request["output_format"] = "png";
    auto run = upscale(request);
    expect_failure(run, "Format-Konvertierung: No space left on device (os error 28)", sentinel);

    request["target_size"] = 3000; // with a fit: the other label, the same care
    run = upscale(request);
    expect_failure(run, "Post-Processing: No space left on device (os error 28)", sentinel);

    // A small result still fits in what is left.
    request.erase("target_size");
    request["scale"] = 1;
    request["input_path"] = small_png();
    request["output_path"] = (out_dir() / "small.png").string();
    run = upscale(request);
    ASSERT_TRUE(run.ok()) << run.output.stderr_text;
    EXPECT_EQ(test::read_file(sentinel), sentinel_text);
}

TEST_F(EngineFixture, FullTemporaryFolder) {
    const std::string input = noise_png(in_dir());
    const auto guard = ScopedMount::tmpfs(tmp_dir(), "64k");
    QM_MOUNT_OR_SKIP(guard);
    const fs::path sentinel = out_dir() / "result.png";
    place_sentinel(sentinel);
    json request = cpu_request(input, sentinel);
    request["scale"] = 4;
    const auto run = upscale(request);
    // The 256 × 256 intermediate (263 KB) cannot fit in 64 KiB: the job is
    // refused before the canvas exists, with the factor that would fit.
    expect_error_prefix(run,
                        "CPU Upscale: Not enough space in " + tmp_dir().string() +
                            " for 4× of 64 × 64 px: its intermediate file needs about 263 KB, ",
                        sentinel);
    EXPECT_NE(run.error.find("1× needs about 17 KB and fits."), std::string::npos) << run.error;
    // Nothing is left in the temporary folder.
    EXPECT_TRUE(names_in(tmp_dir()).empty());
}

} // namespace
} // namespace qm
