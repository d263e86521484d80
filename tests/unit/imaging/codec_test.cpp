// Format dispatch and its messages, header reads from bytes and from files
// (which must read no more than the header needs), and hostile bytes of every
// kind: random data behind each signature and mutated fixtures.
#include "imaging/codec.hpp"
#include "imaging/embedded_metadata.hpp"
#include "imaging/file_io.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

namespace qm::imaging {
namespace {

// The header holds the stored size; the decoder turns the picture upright,
// which swaps the sides for the EXIF orientations 5 to 8.
Dimensions shown_size(std::span<const std::uint8_t> bytes, Dimensions stored) {
    const auto format = format_from_bytes(bytes);
    if (format && swaps_sides(read_embedded_metadata(*format, bytes).orientation))
        return {stored.height, stored.width};
    return stored;
}

using ::testing::HasSubstr;

const std::vector<std::string> all_fixtures() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(test::fixture_path("")))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DecodeImage, UnknownContentGivesTheFixedMessage) {
    const std::vector<std::vector<std::uint8_t>> inputs = {
        {},
        {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0},
        {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '},
        {0x89, 'P', 'N', 'G'},
        {0xff, 0xd8},
    };
    for (const auto& bytes : inputs) {
        auto image = decode_image(bytes);
        ASSERT_FALSE(image.ok());
        EXPECT_EQ(image.error(), "The image format could not be determined");
        auto dims = read_dimensions(bytes);
        ASSERT_FALSE(dims.ok());
        EXPECT_EQ(dims.error(), "The image format could not be determined");
    }
}

TEST(DecodeImage, ContentDecidesNotTheCallersName) {
    // decode_image never looks at names; decode_image_as trusts the caller.
    const auto png = test::read_fixture("png_rgb_8.png");
    auto image = decode_image(png);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(image->color_type(), ColorType::rgb8);
    auto as_jpeg = decode_image_as(ImageFormat::jpeg, png);
    ASSERT_FALSE(as_jpeg.ok());
    EXPECT_THAT(as_jpeg.error(), HasSubstr("JPEG decoding failed: "));
}

TEST(DecodeImage, RandomBytesBehindEachSignatureGiveAText) {
    const std::vector<std::vector<std::uint8_t>> signatures = {
        {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'},
        {0xff, 0xd8, 0xff},
        {'R', 'I', 'F', 'F', 0x40, 0, 0, 0, 'W', 'E', 'B', 'P'},
    };
    std::mt19937 random(20240611);
    for (const auto& signature : signatures)
        for (int round = 0; round < 200; ++round) {
            std::vector<std::uint8_t> bytes = signature;
            const std::size_t length = random() % 2000;
            for (std::size_t i = 0; i < length; ++i)
                bytes.push_back(static_cast<std::uint8_t>(random()));
            auto image = decode_image(bytes);
            ASSERT_FALSE(image.ok()) << "round " << round;
            EXPECT_FALSE(image.error().empty());
        }
}

// Flips bytes of every fixture: the decoders must answer (value or text),
// never crash or hang. A decoded image must have the header's size.
TEST(DecodeImage, MutatedFixturesNeverCrash) {
    std::mt19937 random(7);
    for (const auto& name : all_fixtures()) {
        const auto original = test::read_fixture(name);
        for (int round = 0; round < 60; ++round) {
            auto bytes = original;
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int f = 0; f < flips; ++f)
                bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
            auto image = decode_image(bytes);
            if (!image.ok()) {
                EXPECT_FALSE(image.error().empty()) << name;
                continue;
            }
            auto dims = read_dimensions(bytes);
            ASSERT_TRUE(dims.ok()) << name << ": " << dims.error();
            const Dimensions shown = shown_size(bytes, *dims);
            EXPECT_EQ(image->width(), shown.width) << name;
            EXPECT_EQ(image->height(), shown.height) << name;
            EXPECT_EQ(image->bytes().size(), std::size_t{image->width()} * image->height() *
                                                 bytes_per_pixel(image->color_type()));
        }
    }
}

// Every cut of every fixture gives a text, with two exceptions that still
// deliver the right image: a PNG whose pixel data is complete (libspng does
// not read on to IEND) decodes to the full file's pixels, and a JPEG cut
// inside its scan decodes to the full size (libjpeg fills the rest, with a
// warning).
TEST(DecodeImage, EveryTruncationOfEveryFixtureAnswers) {
    for (const auto& name : all_fixtures()) {
        const auto original = test::read_fixture(name);
        auto full = decode_image(original);
        ASSERT_TRUE(full.ok()) << name;
        for (std::size_t length = 0; length < original.size(); ++length) {
            const std::vector<std::uint8_t> cut(original.begin(),
                                                original.begin() + static_cast<long>(length));
            auto image = decode_image(cut);
            if (!image.ok()) {
                EXPECT_FALSE(image.error().empty());
                continue;
            }
            ASSERT_NE(name.substr(0, 4), "webp") << name << " cut at " << length;
            EXPECT_EQ(image->width(), full->width());
            EXPECT_EQ(image->height(), full->height());
            EXPECT_EQ(image->color_type(), full->color_type());
            if (name.substr(name.size() - 4) == ".png") {
                EXPECT_TRUE(std::equal(image->bytes().begin(), image->bytes().end(),
                                       full->bytes().begin(), full->bytes().end()))
                    << name << " cut at " << length;
            }
        }
    }
}

// A header that declares more pixels than the decoder may hold is refused
// from the header alone: nothing near the picture's size is ever allocated.
struct HugeHeaderCase {
    const char* name;
    std::vector<std::uint8_t> (*bytes)();
};

void PrintTo(const HugeHeaderCase& c, std::ostream* out) {
    *out << c.name;
}

class HugeHeader : public ::testing::TestWithParam<HugeHeaderCase> {};

TEST_P(HugeHeader, IsRefusedBeforeAnyPixelIsAllocated) {
    const auto bytes = GetParam().bytes();
    test::LargestAllocation probe;
    auto image = decode_image(bytes);
    const std::size_t largest = probe.bytes();
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error(), "Memory limit exceeded");
    EXPECT_LT(largest, 1u << 20);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCodec, HugeHeader,
    ::testing::Values(
        // 65,000 × 65,000 × 3: a baseline frame header, nothing else.
        HugeHeaderCase{"jpeg", [] { return test::jpeg_header(65'000, 65'000, 3); }},
        // 12,000 × 12,000 RGBA at 8 bits: 576,000,000 bytes, above the 512 MiB limit.
        HugeHeaderCase{"png",
                       [] {
                           auto bytes = test::png_header(12'000, 12'000, 8, 6);
                           test::put_png_chunk(bytes, "IEND", {});
                           return bytes;
                       }},
        // 12,000 × 12,000 with alpha: 576,000,000 bytes of RGBA.
        HugeHeaderCase{"webp_alpha",
                       [] { return test::webp_lossless_header(12'000, 12'000, true); }},
        // 16,383 × 16,383 without alpha: 805,208,067 bytes of RGB.
        HugeHeaderCase{"webp_opaque",
                       [] { return test::webp_lossless_header(16'383, 16'383, false); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ReadDimensions, AgreesWithTheDecoderForEveryFixture) {
    for (const auto& name : all_fixtures()) {
        const auto bytes = test::read_fixture(name);
        auto image = decode_image(bytes);
        ASSERT_TRUE(image.ok()) << name << ": " << image.error();
        auto dims = read_dimensions(bytes);
        ASSERT_TRUE(dims.ok()) << name << ": " << dims.error();
        const Dimensions shown = shown_size(bytes, *dims);
        EXPECT_EQ(shown.width, image->width()) << name;
        EXPECT_EQ(shown.height, image->height()) << name;
        auto from_file = read_dimensions_from_file(test::fixture_path(name).string());
        ASSERT_TRUE(from_file.ok()) << name << ": " << from_file.error();
        EXPECT_EQ(from_file->width, dims->width) << name;
        EXPECT_EQ(from_file->height, dims->height) << name;
    }
}

TEST(ReadDimensions, NeedsOnlyTheHeader) {
    // The PNG signature and IHDR are 33 bytes; one fewer is not enough.
    const auto png = test::read_fixture("png_rgba_16.png");
    auto enough = read_dimensions(std::span(png).first(33));
    ASSERT_TRUE(enough.ok()) << enough.error();
    EXPECT_EQ(enough->width, 7u);
    auto short_by_one = read_dimensions(std::span(png).first(32));
    ASSERT_FALSE(short_by_one.ok());
    EXPECT_EQ(short_by_one.error(), "The image header is incomplete");

    // Headers of images far beyond the decode limit still give their size.
    auto huge = read_dimensions(test::png_header(100'000, 70'000, 16, 6));
    ASSERT_TRUE(huge.ok()) << huge.error();
    EXPECT_EQ(huge->width, 100'000u);
    EXPECT_EQ(huge->height, 70'000u);
    auto huge_jpeg = read_dimensions(test::jpeg_header(65'000, 60'000, 3));
    ASSERT_TRUE(huge_jpeg.ok()) << huge_jpeg.error();
    EXPECT_EQ(huge_jpeg->width, 65'000u);
    EXPECT_EQ(huge_jpeg->height, 60'000u);
}

TEST(ReadDimensionsFromFile, FindsAJpegFrameBehindLargeMetadata) {
    // Three 65,000-byte APP segments put the frame header past 195 KB, beyond
    // the first read; the file ends right after the frame header.
    std::vector<std::uint8_t> bytes{0xff, 0xd8};
    for (int i = 0; i < 3; ++i) {
        bytes.insert(bytes.end(), {0xff, static_cast<std::uint8_t>(0xe3 + i)});
        test::put_be16(bytes, 65'000);
        bytes.resize(bytes.size() + 64'998, static_cast<std::uint8_t>('m'));
    }
    const auto header = test::jpeg_header(4000, 3000, 3);
    bytes.insert(bytes.end(), header.begin() + 2, header.end());
    test::TempDir dir;
    test::write_bytes(dir / "meta.jpg", bytes);
    auto dims = read_dimensions_from_file(dir / "meta.jpg");
    ASSERT_TRUE(dims.ok()) << dims.error();
    EXPECT_EQ(dims->width, 4000u);
    EXPECT_EQ(dims->height, 3000u);
}

TEST(ReadDimensionsFromFile, ReadsTheHeaderNotTheWholeFile) {
    // A 1 GiB (sparse) PNG: only its first bytes may be read into memory.
    test::TempDir dir;
    const std::filesystem::path path = dir / "large.png";
    test::write_bytes(path, test::png_header(30'000, 30'000, 8, 2));
    std::filesystem::resize_file(path, std::uintmax_t{1} << 30);
    test::LargestAllocation probe;
    auto dims = read_dimensions_from_file(path.string());
    const std::size_t largest = probe.bytes();
    ASSERT_TRUE(dims.ok()) << dims.error();
    EXPECT_EQ(dims->width, 30'000u);
    EXPECT_LE(largest, std::size_t{1} << 20);
}

TEST(ReadDimensionsFromFile, ErrorsAreTexts) {
    test::TempDir dir;
    auto missing = read_dimensions_from_file(dir / "missing.png");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    auto folder = read_dimensions_from_file(dir.path().string());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Is a directory (os error 21)");

    test::write_bytes(dir / "text.png", {'h', 'e', 'l', 'l', 'o'});
    auto text = read_dimensions_from_file(dir / "text.png");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "The image format could not be determined");

    const auto png = test::read_fixture("png_rgb_8.png");
    test::write_bytes(dir / "short.png", std::vector<std::uint8_t>(png.begin(), png.begin() + 20));
    auto cut = read_dimensions_from_file(dir / "short.png");
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), "The image header is incomplete");
}

} // namespace
} // namespace qm::imaging
