// Uncompressed PNGs: the stored writer (PngCompression::stored) and the file
// decoder's fast path for that layout, always judged against libspng decoding
// the very same bytes (decode_image_as on the file's contents): every colour
// type at odd sizes, rows longer than a stored block, hand-made block and
// IDAT layouts, files the fast path must leave to libspng, truncated and
// corrupted variants, the decode limit, and the straight-to-RGB decode; the
// same files read a band of rows at a time give the same answers.
#include "imaging/codec.hpp"
#include "imaging/codec_internal.hpp"
#include "imaging/convert.hpp"
#include "imaging/file_io.hpp"
#include "imaging/png_stream.hpp"
#include "imaging/row_reader.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::imaging {
namespace {

constexpr ColorType all_types[] = {
    ColorType::grey8,  ColorType::grey_alpha8,  ColorType::rgb8,  ColorType::rgba8,
    ColorType::grey16, ColorType::grey_alpha16, ColorType::rgb16, ColorType::rgba16,
};

bool same_image(const Image& a, const Image& b) {
    return a.width() == b.width() && a.height() == b.height() && a.color_type() == b.color_type() &&
           std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin(), b.bytes().end());
}

std::vector<std::uint8_t> stored_png_bytes(const Image& image) {
    return test::encode_png_bytes(image, PngCompression::stored);
}

// The file read a band of rows at a time (bands of 1, 2, 3, … rows, so that
// they start anywhere in a block or chunk), gathered into one image; the
// first error, from the open, a band or the final check, ends it.
Result<Image> read_in_bands(const std::filesystem::path& path, DecodeTarget target,
                            std::uint64_t limit) {
    auto reader = ImageRowReader::open(ImageFormat::png, path.string(), target, limit);
    if (!reader.ok())
        return make_error(reader.error());
    auto image = Image::create(reader->width(), reader->height(), reader->color_type());
    if (!image.ok())
        return image;
    for (std::uint32_t y = 0, band = 1; y < image->height(); y += band, ++band) {
        band = std::min(band, image->height() - y);
        auto read = reader->read_rows(image->row(y), image->row_bytes(), band);
        if (!read.ok())
            return make_error(read.error());
    }
    auto rest = reader->finish();
    if (!rest.ok())
        return make_error(rest.error());
    return image;
}

// The file decoder's answer and libspng's answer on the same bytes agree:
// both the same error text, or both the same image. For DecodeTarget::rgb8
// libspng's image goes through to_rgb8. Reading the file in bands of rows
// gives that answer too.
void expect_file_decode_matches_libspng(const std::vector<std::uint8_t>& bytes, DecodeTarget target,
                                        std::uint64_t limit = default_decode_limit) {
    test::TempDir dir;
    const std::filesystem::path path = dir / "case.png";
    test::write_bytes(path, bytes);
    auto ours = decode_file_as(ImageFormat::png, path.string(), target, limit);
    auto reference = decode_image_as(ImageFormat::png, bytes, limit);
    if (reference.ok() && target == DecodeTarget::rgb8)
        reference = to_rgb8(*reference);
    auto bands = read_in_bands(path, target, limit);
    ASSERT_EQ(ours.ok(), reference.ok())
        << (ours.ok() ? "libspng: " + reference.error() : "ours: " + ours.error());
    ASSERT_EQ(bands.ok(), reference.ok())
        << (bands.ok() ? "libspng: " + reference.error() : "in bands: " + bands.error());
    if (!ours.ok()) {
        EXPECT_EQ(ours.error(), reference.error());
        EXPECT_EQ(bands.error(), reference.error());
        return;
    }
    EXPECT_TRUE(same_image(*ours, *reference));
    EXPECT_TRUE(same_image(*bands, *reference));
}

// Whether the fast path took the file (rather than leaving it to libspng).
bool fast_path_takes(const std::vector<std::uint8_t>& bytes, DecodeTarget target) {
    test::TempDir dir;
    const std::filesystem::path path = dir / "case.png";
    test::write_bytes(path, bytes);
    auto direct = detail::decode_stored_png_file(path.string(), target, default_decode_limit);
    EXPECT_TRUE(direct.ok()) << direct.error();
    return direct.ok() && direct->has_value();
}

std::uint32_t adler32(const std::vector<std::uint8_t>& data) {
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// The rows of `image` as a PNG stores them before compression: a filter
// byte, then the samples, 16-bit ones big-endian.
std::vector<std::uint8_t> raw_png_rows(const Image& image, std::uint8_t filter) {
    std::vector<std::uint8_t> raw;
    const bool deep = bytes_per_sample(image.color_type()) == 2;
    for (std::uint32_t y = 0; y < image.height(); ++y) {
        raw.push_back(filter);
        const std::uint8_t* row = image.row(y);
        for (std::size_t i = 0; i < image.row_bytes(); ++i)
            raw.push_back(deep ? row[i ^ 1u] : row[i]);
    }
    return raw;
}

std::uint8_t png_colour_type_code(ColorType type) {
    switch (type) {
    case ColorType::grey8:
    case ColorType::grey16:
        return 0;
    case ColorType::rgb8:
    case ColorType::rgb16:
        return 2;
    case ColorType::grey_alpha8:
    case ColorType::grey_alpha16:
        return 4;
    case ColorType::rgba8:
    case ColorType::rgba16:
        return 6;
    }
    return 6;
}

// A hand-laid stored PNG: the stream cut into stored blocks of the given
// lengths (cycled; a 0 makes an empty block), the zlib stream cut into IDAT
// chunks of the given lengths (cycled), optional extra chunks.
struct Layout {
    std::vector<std::size_t> blocks{65535};
    std::vector<std::size_t> idats{8192};
    std::uint8_t filter = 0;
    std::uint8_t zlib_header[2] = {0x78, 0x01};
    std::vector<std::uint8_t> chunk_before_idat; // a whole chunk, when not empty
    std::vector<std::uint8_t> after_iend;
    std::uint32_t adler_xor = 0; // damages the Adler-32 (the chunk CRCs stay right)
};

std::vector<std::uint8_t> hand_made_png(const Image& image, const Layout& layout) {
    const auto raw = raw_png_rows(image, layout.filter);
    std::vector<std::uint8_t> stream{layout.zlib_header[0], layout.zlib_header[1]};
    std::size_t at = 0;
    for (std::size_t i = 0;; ++i) {
        const std::size_t length =
            std::min(layout.blocks[i % layout.blocks.size()], raw.size() - at);
        const bool final = at + length == raw.size();
        stream.push_back(final ? 1 : 0);
        stream.push_back(static_cast<std::uint8_t>(length));
        stream.push_back(static_cast<std::uint8_t>(length >> 8));
        stream.push_back(static_cast<std::uint8_t>(~length));
        stream.push_back(static_cast<std::uint8_t>(~length >> 8));
        stream.insert(stream.end(), raw.begin() + at, raw.begin() + at + length);
        at += length;
        if (final)
            break;
    }
    test::put_be32(stream, adler32(raw) ^ layout.adler_xor);

    auto png = test::png_header(image.width(), image.height(),
                                static_cast<std::uint8_t>(8 * bytes_per_sample(image.color_type())),
                                png_colour_type_code(image.color_type()));
    png.insert(png.end(), layout.chunk_before_idat.begin(), layout.chunk_before_idat.end());
    at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t length =
            std::min(layout.idats[i % layout.idats.size()], stream.size() - at);
        test::put_png_chunk(
            png, "IDAT",
            std::vector<std::uint8_t>(stream.begin() + at, stream.begin() + at + length));
        at += length;
    }
    test::put_png_chunk(png, "IEND", {});
    png.insert(png.end(), layout.after_iend.begin(), layout.after_iend.end());
    return png;
}

// ---- the writer ---------------------------------------------------------------------

struct SizeCase {
    ColorType type;
    std::uint32_t width, height;
};

class StoredPng : public ::testing::TestWithParam<SizeCase> {};

TEST_P(StoredPng, WriterOutputIsReadByLibspngAndTheFastPathAlike) {
    const auto [type, width, height] = GetParam();
    const Image image = test::pattern_image(width, height, type, width + height);
    const auto bytes = stored_png_bytes(image);

    auto by_libspng = decode_image(bytes);
    ASSERT_TRUE(by_libspng.ok()) << by_libspng.error();
    EXPECT_TRUE(same_image(*by_libspng, image));

    for (DecodeTarget target : {DecodeTarget::own_type, DecodeTarget::rgb8}) {
        EXPECT_TRUE(fast_path_takes(bytes, target));
        expect_file_decode_matches_libspng(bytes, target);
    }
}

std::vector<SizeCase> size_cases() {
    std::vector<SizeCase> cases;
    for (ColorType type : all_types)
        for (auto [w, h] : {std::pair{1u, 1u}, {3u, 2u}, {13u, 9u}, {129u, 67u}})
            cases.push_back({type, w, h});
    // Rows longer than one stored block (65,535 bytes) run across blocks, and
    // 16-bit samples are cut between their two bytes.
    cases.push_back({ColorType::rgba8, 20'000, 3});
    cases.push_back({ColorType::rgb16, 10'923, 2});
    cases.push_back({ColorType::grey_alpha16, 16'384, 2});
    // Many rows: several IDAT chunks.
    cases.push_back({ColorType::rgba8, 601, 907});
    return cases;
}

std::string size_label(const ::testing::TestParamInfo<SizeCase>& param_info) {
    const SizeCase& c = param_info.param;
    return std::string(color_type_name(c.type)) + "_" + std::to_string(c.width) + "x" +
           std::to_string(c.height);
}

INSTANTIATE_TEST_SUITE_P(EveryColourType, StoredPng, ::testing::ValuesIn(size_cases()), size_label);

TEST(StoredPngWriter, WritesStoredBlocksWithFilterNoneAndExactly) {
    const Image image = test::pattern_image(11, 5, ColorType::rgb8);
    const auto bytes = stored_png_bytes(image);
    // Signature, IHDR (25), one IDAT of 2 + 5 + 5·34 + 4 bytes, IEND (12).
    ASSERT_EQ(bytes.size(), 8u + 25u + 12u + (2u + 5u + 5u * 34u + 4u) + 12u);
    const std::uint8_t* idat = bytes.data() + 33 + 8;
    EXPECT_EQ(idat[0], 0x78);
    EXPECT_EQ(idat[1], 0x01);
    EXPECT_EQ(idat[2], 0x01); // final, stored
    EXPECT_EQ(idat[3] | (idat[4] << 8), 5 * 34);
    EXPECT_EQ(idat[7], 0); // filter None on the first row
    // The whole file is what libspng reads, nothing after IEND.
    EXPECT_EQ(std::memcmp(bytes.data() + bytes.size() - 8, "IEND\xae\x42\x60\x82", 8), 0);
}

// Rows handed in bands of any size give the file of the whole image, byte
// for byte: the layout depends only on the size and colour type. Too many
// rows are refused, and so is finishing with rows missing.
TEST(StoredPngWriter, BandsOfAnySizeGiveTheWholeImagesFile) {
    for (const SizeCase& c :
         {SizeCase{ColorType::rgba8, 601, 907}, SizeCase{ColorType::rgb16, 10'923, 7},
          SizeCase{ColorType::grey8, 5, 300}}) {
        SCOPED_TRACE(color_type_name(c.type));
        const Image image = test::pattern_image(c.width, c.height, c.type, 3);
        test::TempDir dir;
        const auto path = dir / "bands.png";
        auto file = AtomicFile::create(path);
        ASSERT_TRUE(file.ok()) << file.error();
        auto writer = StoredPngWriter::begin(file->fd(), c.width, c.height, c.type);
        ASSERT_TRUE(writer.ok()) << writer.error();
        for (std::uint32_t y = 0, band = 1; y < c.height; y += band, band = band * 2 + 1) {
            band = std::min(band, c.height - y);
            ASSERT_TRUE(writer->write_rows(image.row(y), image.row_bytes(), band).ok());
        }
        EXPECT_FALSE(writer->write_rows(image.row(0), image.row_bytes(), 1).ok());
        ASSERT_TRUE(writer->finish().ok());
        ASSERT_TRUE(file->commit().ok());
        auto bytes = read_whole_file(path);
        ASSERT_TRUE(bytes.ok());
        EXPECT_EQ(*bytes, stored_png_bytes(image));
    }
    const int fd = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    auto short_of_rows = StoredPngWriter::begin(fd, 4, 3, ColorType::rgb8);
    ASSERT_TRUE(short_of_rows.ok());
    const std::uint8_t rows[2 * 12] = {};
    ASSERT_TRUE(short_of_rows->write_rows(rows, 12, 2).ok());
    const auto unfinished = short_of_rows->finish();
    ::close(fd);
    ASSERT_FALSE(unfinished.ok());
    EXPECT_EQ(unfinished.error(), "PNG encoding failed: rows are missing (2 of 3 written)");
}

TEST(StoredPngWriter, AFailedWriteGivesTheOperatingSystemsText) {
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/full";
    auto written =
        encode_png(test::pattern_image(700, 300, ColorType::rgba8), fd, PngCompression::stored);
    ::close(fd);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "No space left on device (os error 28)");
}

// ---- the fast path on other layouts --------------------------------------------------

struct LayoutCase {
    const char* name;
    ColorType type;
    std::uint32_t width, height;
    Layout layout;
    bool fast; // whether the fast path may take it
};

class HandMadeStoredPng : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(HandMadeStoredPng, DecodesAsLibspngDoes) {
    const LayoutCase& c = GetParam();
    const Image image = test::pattern_image(c.width, c.height, c.type, 5);
    const auto bytes = hand_made_png(image, c.layout);
    for (DecodeTarget target : {DecodeTarget::own_type, DecodeTarget::rgb8}) {
        EXPECT_EQ(fast_path_takes(bytes, target), c.fast);
        expect_file_decode_matches_libspng(bytes, target);
    }
}

std::vector<std::uint8_t> text_chunk() {
    std::vector<std::uint8_t> chunk;
    test::put_png_chunk(chunk, "tEXt", {'K', 'e', 'y', 0, 'v', 'a', 'l'});
    return chunk;
}

std::vector<std::uint8_t> trns_chunk() {
    std::vector<std::uint8_t> chunk;
    test::put_png_chunk(chunk, "tRNS", {0, 7, 0, 8, 0, 9});
    return chunk;
}

std::string layout_label(const ::testing::TestParamInfo<LayoutCase>& param_info) {
    return param_info.param.name;
}

Layout cut(std::vector<std::size_t> blocks, std::vector<std::size_t> idats) {
    Layout layout;
    layout.blocks = std::move(blocks);
    layout.idats = std::move(idats);
    return layout;
}
Layout filtered(std::uint8_t filter) {
    Layout layout;
    layout.filter = filter;
    return layout;
}
Layout zlib_header(std::uint8_t cmf, std::uint8_t flg) {
    Layout layout;
    layout.zlib_header[0] = cmf;
    layout.zlib_header[1] = flg;
    return layout;
}
Layout extra_chunk(std::vector<std::uint8_t> chunk) {
    Layout layout;
    layout.chunk_before_idat = std::move(chunk);
    return layout;
}
Layout wrong_adler() {
    Layout layout;
    layout.adler_xor = 0x00010000;
    return layout;
}
Layout trailing(std::vector<std::uint8_t> bytes) {
    Layout layout;
    layout.after_iend = std::move(bytes);
    return layout;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, HandMadeStoredPng,
    ::testing::Values(
        LayoutCase{"one_byte_blocks", ColorType::rgb8, 7, 5, cut({1}, {8192}), true},
        LayoutCase{"odd_blocks_and_tiny_idats", ColorType::rgba16, 9, 7,
                   cut({3, 1000, 17}, {1, 2, 5}), true},
        LayoutCase{"empty_blocks_between", ColorType::grey_alpha8, 33, 8, cut({0, 40, 0, 7}, {64}),
                   true},
        LayoutCase{"rows_split_everywhere", ColorType::grey16, 101, 13, cut({97}, {31}), true},
        LayoutCase{"one_idat_per_byte", ColorType::grey8, 4, 3, cut({65535}, {1}), true},
        // CINFO 1: a 512-byte window, which zlib accepts.
        LayoutCase{"small_window_header", ColorType::rgb8, 9, 4, zlib_header(0x18, 0x19), true},
        LayoutCase{"sub_filter", ColorType::rgb8, 12, 6, filtered(1), false},
        LayoutCase{"paeth_filter", ColorType::rgba16, 12, 6, filtered(4), false},
        LayoutCase{"preset_dictionary_flag", ColorType::rgb8, 5, 5, zlib_header(0x78, 0x20), false},
        LayoutCase{"bad_header_check", ColorType::rgb8, 5, 5, zlib_header(0x78, 0x02), false},
        LayoutCase{"text_chunk", ColorType::rgba8, 6, 6, extra_chunk(text_chunk()), false},
        LayoutCase{"trns_chunk", ColorType::rgb16, 6, 6, extra_chunk(trns_chunk()), false},
        LayoutCase{"bytes_after_iend", ColorType::rgb8, 6, 6, trailing({1, 2, 3}), false},
        LayoutCase{"wrong_adler32", ColorType::rgba8, 6, 6, wrong_adler(), false}),
    layout_label);

TEST(StoredPngFastPath, EveryFixtureDecodesAsLibspngDecodesIt) {
    // Some fixtures are stored 8- and 16-bit files the fast path takes;
    // palette, low-depth, tRNS and interlaced ones it must leave to libspng.
    for (const auto& entry : std::filesystem::directory_iterator(test::fixture_path(""))) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".png")
            continue;
        SCOPED_TRACE(name);
        const auto bytes = test::read_fixture(name);
        const bool not_its_layout =
            name.find("palette") != std::string::npos || name.find("trns") != std::string::npos ||
            name.find("interlaced") != std::string::npos || name.find("_1.") != std::string::npos ||
            name.find("_2.") != std::string::npos || name.find("_4.") != std::string::npos;
        for (DecodeTarget target : {DecodeTarget::own_type, DecodeTarget::rgb8}) {
            if (not_its_layout) {
                EXPECT_FALSE(fast_path_takes(bytes, target));
            }
            expect_file_decode_matches_libspng(bytes, target);
        }
    }
}

TEST(StoredPngFastPath, CompressedFilesOfOurOwnEncoderGoToLibspng) {
    const Image image = test::pattern_image(40, 30, ColorType::rgba8, 3);
    test::TempDir dir;
    for (PngCompression level : {PngCompression::fastest, PngCompression::default_level}) {
        const std::string path = dir / "compressed.png";
        auto file = AtomicFile::create(path);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(encode_png(image, file->fd(), level).ok());
        ASSERT_TRUE(file->commit().ok());
        auto bytes = read_whole_file(path);
        ASSERT_TRUE(bytes.ok());
        EXPECT_FALSE(fast_path_takes(*bytes, DecodeTarget::own_type));
        auto decoded = decode_file_as(ImageFormat::png, path);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_TRUE(same_image(*decoded, image));
    }
}

// ---- damaged files ------------------------------------------------------------------

TEST(StoredPngFastPath, TruncatedFilesGiveLibspngsAnswer) {
    const auto bytes = stored_png_bytes(test::pattern_image(9, 7, ColorType::rgba8, 4));
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + length);
        EXPECT_FALSE(fast_path_takes(cut, DecodeTarget::own_type));
        expect_file_decode_matches_libspng(cut, DecodeTarget::rgb8);
    }
}

TEST(StoredPngFastPath, EveryFlippedBitGivesLibspngsAnswer) {
    // Damage in a CRC, a length, the block header, the pixels or the
    // Adler-32: whatever the fast path cannot vouch for goes to libspng.
    const auto bytes = stored_png_bytes(test::pattern_image(5, 4, ColorType::grey_alpha16, 6));
    for (std::size_t at = 0; at < bytes.size(); ++at)
        for (std::uint8_t bit : {0x01, 0x10, 0x80}) {
            SCOPED_TRACE(std::to_string(at) + " ^ " + std::to_string(bit));
            auto damaged = bytes;
            damaged[at] ^= bit;
            expect_file_decode_matches_libspng(damaged, DecodeTarget::own_type);
            expect_file_decode_matches_libspng(damaged, DecodeTarget::rgb8);
        }
}

TEST(StoredPngFastPath, DamagedChecksumsAreNotTaken) {
    const auto bytes = stored_png_bytes(test::pattern_image(5, 4, ColorType::rgb8, 8));
    const std::size_t idat = 33;
    const std::size_t idat_length = std::size_t{bytes[idat]} << 24 | bytes[idat + 1] << 16 |
                                    bytes[idat + 2] << 8 | bytes[idat + 3];
    auto bad_crc = bytes;
    bad_crc[idat + 8 + idat_length] ^= 1; // the IDAT chunk's CRC
    EXPECT_FALSE(fast_path_takes(bad_crc, DecodeTarget::own_type));
    auto bad_adler = bytes;
    bad_adler[idat + 8 + idat_length - 1] ^= 1; // the Adler-32, CRC left stale
    EXPECT_FALSE(fast_path_takes(bad_adler, DecodeTarget::own_type));
    auto bad_pixel = bytes;
    bad_pixel[idat + 8 + 8] ^= 1; // a sample, CRC left stale
    EXPECT_FALSE(fast_path_takes(bad_pixel, DecodeTarget::own_type));
}

// ---- limits, errors and other formats ---------------------------------------------------

TEST(DecodeFile, TheLimitCountsTheFilesOwnColourTypeEvenForRgb) {
    // 10 × 10 RGBA: 400 bytes in the file's type, 300 as RGB.
    const auto bytes = stored_png_bytes(test::pattern_image(10, 10, ColorType::rgba8));
    test::TempDir dir;
    const std::string path = dir / "limit.png";
    test::write_bytes(path, bytes);
    for (DecodeTarget target : {DecodeTarget::own_type, DecodeTarget::rgb8}) {
        EXPECT_TRUE(decode_file_as(ImageFormat::png, path, target, 400).ok());
        auto refused = decode_file_as(ImageFormat::png, path, target, 399);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "Memory limit exceeded");
        expect_file_decode_matches_libspng(bytes, target, 399);
    }
}

TEST(DecodeFile, HugeHeaderIsRefusedBeforeThePixelsAreAllocated) {
    // 12,000 × 12,000 RGBA at 8 bits: 576,000,000 bytes, above 512 MiB.
    auto bytes = test::png_header(12'000, 12'000, 8, 6);
    test::put_png_chunk(bytes, "IDAT", {0x78, 0x01});
    test::put_png_chunk(bytes, "IEND", {});
    test::TempDir dir;
    const std::string path = dir / "huge.png";
    test::write_bytes(path, bytes);
    test::LargestAllocation probe;
    auto image = decode_file_as(ImageFormat::png, path, DecodeTarget::rgb8);
    const std::size_t largest = probe.bytes();
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error(), "Memory limit exceeded");
    EXPECT_LE(largest, std::size_t{2} << 20); // the read buffer, no pixels
}

TEST(DecodeFile, UnreadableFilesGiveTheSameTextAsAWholeRead) {
    test::TempDir dir;
    for (const auto& path : {dir / "missing.png", dir.path().string()}) {
        auto whole = read_whole_file(path);
        ASSERT_FALSE(whole.ok());
        for (DecodeTarget target : {DecodeTarget::own_type, DecodeTarget::rgb8}) {
            auto decoded = decode_file_as(ImageFormat::png, path, target);
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error(), whole.error());
        }
    }
}

TEST(DecodeFile, OtherFormatsMatchDecodeAndConversion) {
    for (const char* name : {"jpeg_420.jpg", "jpeg_grey.jpg", "jpeg_cmyk.jpg",
                             "webp_lossless_rgba.webp", "webp_lossy_rgb.webp"}) {
        SCOPED_TRACE(name);
        const auto bytes = test::read_fixture(name);
        const auto format = format_from_bytes(bytes);
        ASSERT_TRUE(format.has_value());
        auto reference = decode_image_as(*format, bytes);
        ASSERT_TRUE(reference.ok()) << reference.error();
        auto own = decode_file_as(*format, test::fixture_path(name).string());
        ASSERT_TRUE(own.ok()) << own.error();
        EXPECT_TRUE(same_image(*own, *reference));
        auto rgb_reference = to_rgb8(*reference);
        ASSERT_TRUE(rgb_reference.ok());
        auto rgb = decode_file_as(*format, test::fixture_path(name).string(), DecodeTarget::rgb8);
        ASSERT_TRUE(rgb.ok()) << rgb.error();
        EXPECT_TRUE(same_image(*rgb, *rgb_reference));
    }
}

TEST(DecodeFile, ContentOfAnotherFormatFailsInTheNamedDecoder) {
    // A JPEG named .png is decoded as PNG, as decode_image_as would.
    const auto bytes = test::read_fixture("jpeg_420.jpg");
    expect_file_decode_matches_libspng(bytes, DecodeTarget::rgb8);
}

} // namespace
} // namespace qm::imaging
