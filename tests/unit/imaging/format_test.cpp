// Format recognition from leading bytes and from path extensions.
#include "imaging/format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::imaging {
namespace {

// name becomes the gtest parameter name, so it may hold only letters, digits and underscores.
struct BytesCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::optional<ImageFormat> expected;
};

class FormatFromBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(FormatFromBytes, Recognises) {
    // std::nullopt means the bytes were not recognised as any supported format.
    EXPECT_EQ(format_from_bytes(GetParam().bytes), GetParam().expected);
}

// The cases cover a full signature, the signature alone (eight bytes are enough), a one-byte
// change, short prefixes, a RIFF container of another kind, an unsupported format, empty input,
// and a PNG signature shifted by one byte; only offset zero counts.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatFromBytes,
    ::testing::Values(
        BytesCase{
            "png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13}, ImageFormat::png},
        BytesCase{
            "png_signature_only", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, ImageFormat::png},
        BytesCase{"png_damaged", {0x89, 'P', 'N', 'G', '\n', '\n', 0x1a, '\n'}, std::nullopt},
        BytesCase{"png_short", {0x89, 'P', 'N', 'G'}, std::nullopt},
        BytesCase{"jpeg_jfif", {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F'}, ImageFormat::jpeg},
        BytesCase{"jpeg_exif", {0xff, 0xd8, 0xff, 0xe1}, ImageFormat::jpeg},
        BytesCase{"jpeg_two_bytes", {0xff, 0xd8}, std::nullopt},
        BytesCase{"webp",
                  {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '},
                  ImageFormat::webp},
        BytesCase{"riff_wave", {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E'}, std::nullopt},
        BytesCase{"webp_short", {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B'}, std::nullopt},
        BytesCase{"empty", {}, std::nullopt},
        BytesCase{"gif", {'G', 'I', 'F', '8', '9', 'a'}, std::nullopt},
        BytesCase{
            "png_at_offset_one", {0, 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, std::nullopt}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(FormatFromBytes, LooksAtNoMoreThanSixteenBytes) {
    std::vector<std::uint8_t> bytes = {0xff, 0xd8, 0xff, 0xe0};
    // Padding to 4096 bytes with 0xab shows that trailing data does not disturb recognition.
    bytes.resize(4096, 0xab);
    EXPECT_EQ(format_from_bytes(bytes), ImageFormat::jpeg);
    // A signature beyond the first 16 bytes is not looked for.
    std::vector<std::uint8_t> late(16, 0);
    // The signature starts exactly at byte 16, just past the bytes that are examined.
    late.insert(late.end(), {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'});
    EXPECT_EQ(format_from_bytes(late), std::nullopt);
}

struct ExtensionCase {
    std::string path;
    std::optional<ImageFormat> expected;
};

class FormatFromExtension : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(FormatFromExtension, Recognises) {
    EXPECT_EQ(format_from_extension(GetParam().path), GetParam().expected) << GetParam().path;
}

// The cases cover case-insensitive matching, only the last extension counting, a trailing slash
// being ignored, a folder's extension not counting, names that are only ".png" having no
// extension, an empty extension, near misses, and a non-ASCII letter not matching.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatFromExtension,
    ::testing::Values(
        ExtensionCase{"a.png", ImageFormat::png}, ExtensionCase{"/x/y/A.PNG", ImageFormat::png},
        ExtensionCase{"photo.JpG", ImageFormat::jpeg},
        ExtensionCase{"photo.jpeg", ImageFormat::jpeg},
        ExtensionCase{"photo.JPEG", ImageFormat::jpeg},
        ExtensionCase{"anim.WebP", ImageFormat::webp},
        ExtensionCase{"archive.tar.png", ImageFormat::png},
        ExtensionCase{"/tmp/qm_tmp_1700000000000.png", ImageFormat::png},
        ExtensionCase{"a.png/", ImageFormat::png}, ExtensionCase{"folder.png/file", std::nullopt},
        ExtensionCase{".png", std::nullopt}, ExtensionCase{"/home/u/.png", std::nullopt},
        ExtensionCase{"a.", std::nullopt}, ExtensionCase{"a", std::nullopt},
        ExtensionCase{"", std::nullopt}, ExtensionCase{"a.gif", std::nullopt},
        ExtensionCase{"a.pngx", std::nullopt}, ExtensionCase{"a.jpe", std::nullopt},
        ExtensionCase{"a.p\xc3\xa4ng", std::nullopt}));

} // namespace
} // namespace qm::imaging
