// PNG decoding of every colour type, bit depth, transparency chunk and
// interlacing (fixtures written by scripts/make_fixtures.py), PNG round trips
// through our encoder for every colour type and compression, the zlib settings
// that each compression choice writes, and refusals of hostile headers.
#include "imaging/codec.hpp"
#include "imaging/file_io.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace qm::imaging {
namespace {

using test::fixture_sample;
using test::sample_at;
using ::testing::HasSubstr;

// ---- decoding the fixture matrix ------------------------------------------------

struct PngCase {
    // kind names the PNG colour type the fixture was written with. case_name joins all four
    // fields: {"grey", 16, true, true} gives "png_grey_16_trns_interlaced".
    std::string kind; // grey, rgb, palette, grey_alpha, rgba
    unsigned depth;
    bool trns;
    bool interlaced;
};

std::string case_name(const PngCase& c) {
    return "png_" + c.kind + "_" + std::to_string(c.depth) + (c.trns ? "_trns" : "") +
           (c.interlaced ? "_interlaced" : "");
}

// Pairs each PNG colour type with the bit depths it allows. tRNS is tried only with grey, rgb and
// palette, the types that may carry it, which gives 20 + 8 + 16 + 4 + 4 = 52 cases.
std::vector<PngCase> all_png_cases() {
    const std::vector<std::pair<std::string, std::vector<unsigned>>> depths = {
        {"grey", {1, 2, 4, 8, 16}},
        {"rgb", {8, 16}},
        {"palette", {1, 2, 4, 8}},
        {"grey_alpha", {8, 16}},
        {"rgba", {8, 16}}};
    std::vector<PngCase> cases;
    for (const auto& [kind, list] : depths)
        for (unsigned depth : list)
            for (bool trns : {false, true}) {
                if (trns && kind != "grey" && kind != "rgb" && kind != "palette")
                    continue;
                for (bool interlaced : {false, true})
                    cases.push_back({kind, depth, trns, interlaced});
            }
    return cases;
}

// The decoder's output type: a tRNS chunk adds an alpha channel, palettes expand to 8-bit RGB or
// RGBA whatever their index depth, and depths below 16 come out as 8-bit.
ColorType expected_type(const PngCase& c) {
    const bool deep = c.depth == 16;
    if (c.kind == "grey")
        return c.trns ? (deep ? ColorType::grey_alpha16 : ColorType::grey_alpha8)
                      : (deep ? ColorType::grey16 : ColorType::grey8);
    if (c.kind == "rgb")
        return c.trns ? (deep ? ColorType::rgba16 : ColorType::rgba8)
                      : (deep ? ColorType::rgb16 : ColorType::rgb8);
    if (c.kind == "palette")
        return c.trns ? ColorType::rgba8 : ColorType::rgb8;
    if (c.kind == "grey_alpha")
        return deep ? ColorType::grey_alpha16 : ColorType::grey_alpha8;
    return deep ? ColorType::rgba16 : ColorType::rgba8;
}

// The samples the decoder must deliver for pixel (x, y) of the fixture.
std::vector<std::uint32_t> expected_pixel(const PngCase& c, std::uint32_t x, std::uint32_t y) {
    if (c.kind == "palette") {
        // A palette pixel's samples are its palette entry. With tRNS, indices past the chunk's
        // length are opaque (255).
        const std::uint32_t i = test::fixture_palette_index(x, y, c.depth);
        std::vector<std::uint32_t> px{test::fixture_palette_entry(i, 0),
                                      test::fixture_palette_entry(i, 1),
                                      test::fixture_palette_entry(i, 2)};
        if (c.trns)
            px.push_back(i < test::fixture_palette_trns_length(c.depth)
                             ? test::fixture_palette_alpha(i)
                             : 255);
        return px;
    }
    const unsigned channels = c.kind == "grey"         ? 1
                              : c.kind == "rgb"        ? 3
                              : c.kind == "grey_alpha" ? 2
                                                       : 4;
    // Depths below 8 are scaled to the full 8-bit range (1 → 255, 3 → 255 at
    // two bits, 15 → 255 at four).
    const std::uint32_t scale = c.depth < 8 ? 255u / ((1u << c.depth) - 1u) : 1u;
    std::vector<std::uint32_t> px;
    // A pixel counts as transparent only when every raw sample equals pixel (1, 0)'s, which is
    // taken as the tRNS key colour. The comparison uses raw values, before scaling.
    bool is_key = true;
    for (unsigned ch = 0; ch < channels; ++ch) {
        const std::uint32_t raw = fixture_sample(x, y, ch, c.depth);
        is_key = is_key && raw == fixture_sample(1, 0, ch, c.depth);
        px.push_back(raw * scale);
    }
    if (c.trns)
        px.push_back(is_key ? 0u : (c.depth == 16 ? 65535u : 255u));
    return px;
}

class PngFixtureDecode : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngFixtureDecode, DeliversExpandedSamples) {
    const PngCase& c = GetParam();
    const auto bytes = test::read_fixture(case_name(c) + ".png");
    auto image = decode_image(bytes);
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_EQ(image->width(), test::fixture_width);
    ASSERT_EQ(image->height(), test::fixture_height);
    ASSERT_EQ(image->color_type(), expected_type(c));
    // The channel count comes from the decoded type, already asserted equal to expected_type, so
    // want's size checks expected_pixel against it.
    const unsigned channels = channel_count(image->color_type());
    for (std::uint32_t y = 0; y < image->height(); ++y)
        for (std::uint32_t x = 0; x < image->width(); ++x) {
            const auto want = expected_pixel(c, x, y);
            ASSERT_EQ(want.size(), channels);
            for (unsigned ch = 0; ch < channels; ++ch)
                ASSERT_EQ(sample_at(*image, x, y, ch), want[ch])
                    << "pixel (" << x << ", " << y << ") channel " << ch;
        }
}

TEST_P(PngFixtureDecode, HeaderReadGivesTheDecodedSize) {
    const auto bytes = test::read_fixture(case_name(GetParam()) + ".png");
    // A header-only read; interlacing and tRNS must not change the reported size.
    auto dims = read_dimensions(bytes);
    ASSERT_TRUE(dims.ok()) << dims.error();
    EXPECT_EQ(dims->width, test::fixture_width);
    EXPECT_EQ(dims->height, test::fixture_height);
}

std::string png_case_label(const ::testing::TestParamInfo<PngCase>& param_info) {
    return case_name(param_info.param);
}

INSTANTIATE_TEST_SUITE_P(AllColourTypes, PngFixtureDecode, ::testing::ValuesIn(all_png_cases()),
                         png_case_label);

TEST(PngDecode, PillowPaletteWithTransparencyMatchesOurReading) {
    // Written by a different encoder than the matrix above.
    auto image = decode_image(test::read_fixture("pillow_palette_8_trns.png"));
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_EQ(image->color_type(), ColorType::rgba8);
    // These fields select expected_pixel's palette rules, so this file must hold the same indices,
    // palette and alpha as the matrix fixture.
    const PngCase c{"palette", 8, true, false};
    for (std::uint32_t y = 0; y < image->height(); ++y)
        for (std::uint32_t x = 0; x < image->width(); ++x)
            for (unsigned ch = 0; ch < 4; ++ch)
                ASSERT_EQ(sample_at(*image, x, y, ch), expected_pixel(c, x, y)[ch]);
}

// ---- round trips through our encoder ----------------------------------------------

struct RoundTripCase {
    ColorType type;
    PngCompression compression;
};

class PngRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PngRoundTrip, DecodesToTheSameBytesAndColourType) {
    const auto [type, compression] = GetParam();
    const Image source = test::pattern_image(13, 9, type, 7);
    test::TempDir dir;
    const auto path = dir / "out.png";
    // The PNG is written through AtomicFile and committed before the read, so read_whole_file sees
    // the complete file at its final path.
    auto file = AtomicFile::create(path);
    ASSERT_TRUE(file.ok()) << file.error();
    auto written = encode_png(source, file->fd(), compression);
    ASSERT_TRUE(written.ok()) << written.error();
    ASSERT_TRUE(file->commit().ok());

    auto bytes = read_whole_file(path);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    auto decoded = decode_image(*bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->color_type(), type);
    EXPECT_EQ(decoded->width(), 13u);
    EXPECT_EQ(decoded->height(), 9u);
    // The four-iterator std::equal also fails if the two buffers differ in length.
    EXPECT_TRUE(std::equal(decoded->bytes().begin(), decoded->bytes().end(), source.bytes().begin(),
                           source.bytes().end()));
}

// Eight colour types × three compressions = 24 cases.
std::vector<RoundTripCase> round_trip_cases() {
    std::vector<RoundTripCase> cases;
    for (auto type :
         {ColorType::grey8, ColorType::grey_alpha8, ColorType::rgb8, ColorType::rgba8,
          ColorType::grey16, ColorType::grey_alpha16, ColorType::rgb16, ColorType::rgba16})
        for (auto compression :
             {PngCompression::stored, PngCompression::fastest, PngCompression::default_level})
            cases.push_back({type, compression});
    return cases;
}

std::string round_trip_label(const ::testing::TestParamInfo<RoundTripCase>& param_info) {
    // Indexed by the enum's underlying value, so this array must follow PngCompression's order:
    // stored, fastest, default_level.
    static const char* const levels[] = {"stored", "fastest", "default"};
    return std::string(color_type_name(param_info.param.type)) + "_" +
           levels[static_cast<int>(param_info.param.compression)];
}

INSTANTIATE_TEST_SUITE_P(EveryColourType, PngRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         round_trip_label);

// The first two bytes of the zlib stream and the first deflate block's type.
struct ZlibStart {
    unsigned level_bits = 0; // FLEVEL of the zlib header: 0 fastest … 3 maximum
    unsigned block_type = 0; // 0 stored, 1 fixed Huffman, 2 dynamic Huffman
};

// Walks the chunks from just after the 8-byte signature. Each chunk is a 4-byte big-endian length,
// a 4-byte type, the data and a 4-byte CRC, hence the 12 + length step.
ZlibStart first_idat_stream(const std::vector<std::uint8_t>& png) {
    std::size_t pos = 8;
    while (pos + 12 <= png.size()) {
        const std::uint32_t length = (std::uint32_t{png[pos]} << 24) | (png[pos + 1] << 16) |
                                     (png[pos + 2] << 8) | png[pos + 3];
        if (std::string_view(reinterpret_cast<const char*>(&png[pos + 4]), 4) == "IDAT" &&
            length >= 3) {
            const std::uint8_t* data = &png[pos + 8];
            // FLEVEL is the top two bits of the zlib FLG byte. The first deflate byte holds BFINAL
            // in bit 0 and BTYPE in bits 1–2.
            return {static_cast<unsigned>(data[1] >> 6), static_cast<unsigned>((data[2] >> 1) & 3)};
        }
        pos += 12 + length;
    }
    ADD_FAILURE() << "no IDAT";
    return {};
}

TEST(PngEncode, CompressionChoiceSetsTheZlibLevel) {
    // A smooth, compressible image, where any compressor emits Huffman blocks.
    auto image = Image::create(200, 100, ColorType::rgba8);
    ASSERT_TRUE(image.ok());
    for (std::uint32_t y = 0; y < 100; ++y)
        for (std::uint32_t x = 0; x < 200; ++x)
            for (unsigned c = 0; c < 4; ++c)
                image->row(y)[x * 4 + c] = static_cast<std::uint8_t>(x + c * y);

    const auto stored = test::encode_png_bytes(*image, PngCompression::stored);
    const auto fastest = test::encode_png_bytes(*image, PngCompression::fastest);
    const auto standard = test::encode_png_bytes(*image, PngCompression::default_level);

    EXPECT_EQ(first_idat_stream(stored).block_type, 0u);  // level 0: stored blocks
    EXPECT_EQ(first_idat_stream(fastest).level_bits, 0u); // level 1
    EXPECT_NE(first_idat_stream(fastest).block_type, 0u);
    // FLEVEL 1 is zlib's "fast" band, which covers levels 2 to 5.
    EXPECT_EQ(first_idat_stream(standard).level_bits, 1u); // level 4: "fast"
    // Stored blocks keep every sample plus a filter byte per row and block framing, so the file
    // exceeds the 80 000 raw sample bytes.
    EXPECT_GT(stored.size(), 200u * 100u * 4u);            // every sample is in the file
    // Fastest must save at least a quarter of the stored size.
    EXPECT_LT(fastest.size(), stored.size() * 3 / 4);
}

TEST(PngEncode, RefusesAnEmptyImageAndWritesNothing) {
    test::TempDir dir;
    const auto path = dir / "empty.png";
    // A plain descriptor rather than AtomicFile, so the file stays on disk for the size check
    // after the refusal.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    auto empty = Image::create(0, 4, ColorType::rgba8);
    ASSERT_TRUE(empty.ok());
    auto written = encode_png(*empty, fd, PngCompression::default_level);
    ::close(fd);
    ASSERT_FALSE(written.ok());
    EXPECT_THAT(written.error(), HasSubstr("PNG encoding failed"));
    // A size of zero shows the encoder refused before writing any byte, the signature included.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(PngEncode, AFailedWriteReportsTheOperatingSystemError) {
    // /dev/full accepts the open, but every write to it fails with ENOSPC, errno 28 on Linux.
    // Where it does not exist, the test is skipped.
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/full";
    // Stored at 300 × 300 RGBA, the encoder has over 360 000 bytes to write, so the failing write
    // cannot be avoided.
    const Image image = test::pattern_image(300, 300, ColorType::rgba8);
    auto written = encode_png(image, fd, PngCompression::stored);
    ::close(fd);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "No space left on device (os error 28)");
}

// ---- hostile and broken input -----------------------------------------------------------

TEST(PngDecode, LimitCountsTheExpandedColourType) {
    // A 7 × 5 palette image with tRNS decodes to RGBA: 140 bytes.
    const auto bytes = test::read_fixture("png_palette_8_trns.png");
    // The second argument is a byte limit: 7 × 5 × 4 = 140 fits exactly, and 139 is refused.
    EXPECT_TRUE(decode_image(bytes, 140).ok());
    auto refused = decode_image(bytes, 139);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Memory limit exceeded");
    // 16-bit samples count two bytes: 7 × 5 × 8.
    const auto deep = test::read_fixture("png_rgba_16.png");
    // 7 × 5 × 4 channels × 2 bytes = 280; one byte less is refused.
    EXPECT_TRUE(decode_image(deep, 280).ok());
    EXPECT_FALSE(decode_image(deep, 279).ok());
}

TEST(PngDecode, BrokenChecksumAndTruncatedDataGiveLibspngsWords) {
    auto bytes = test::read_fixture("png_rgb_8.png");
    auto corrupt = bytes;
    // The 8-byte signature, IHDR's length and type (8 bytes) and its 13 data bytes end at byte 28,
    // so byte 29 is the first CRC byte.
    corrupt[29] ^= 0xff; // inside the IHDR CRC
    auto bad_crc = decode_image(corrupt);
    ASSERT_FALSE(bad_crc.ok());
    EXPECT_THAT(bad_crc.error(), HasSubstr("PNG decoding failed: "));

    // Cut inside the image data.
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 50);
    // The first 50 bytes still hold the signature and the whole 33-byte IHDR, so the header itself
    // reads cleanly before the failure.
    auto truncated = decode_image(cut);
    ASSERT_FALSE(truncated.ok());
    EXPECT_THAT(truncated.error(), HasSubstr("PNG decoding failed: "));
}

// A zlib stream that inflates to 1 + 258·repeats zero bytes: one literal 0,
// then (length 258, distance 1) pairs, all with deflate's fixed Huffman codes.
std::vector<std::uint8_t> zlib_zero_bomb(std::uint32_t repeats) {
    // 0x78 0x01 is a zlib header for deflate with a 32 KiB window and FLEVEL 0. As zlib's check
    // requires, 0x7801 = 30721 = 31 × 991 is a multiple of 31.
    std::vector<std::uint8_t> out{0x78, 0x01};
    std::uint32_t acc = 0;
    unsigned bits = 0;
    // Packs bits least significant first, the order deflate uses for header fields. A partly
    // filled last byte is flushed after the block ends.
    auto put_bits_lsb = [&](std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            acc |= ((value >> i) & 1u) << bits;
            if (++bits == 8) {
                out.push_back(static_cast<std::uint8_t>(acc));
                acc = 0;
                bits = 0;
            }
        }
    };
    // Deflate stores Huffman codes most significant bit first, so the bits are fed one at a time
    // from the top.
    auto put_code = [&](std::uint32_t code, unsigned length) { // Huffman codes go MSB first
        for (unsigned i = length; i-- > 0;)
            put_bits_lsb((code >> i) & 1u, 1);
    };
    put_bits_lsb(1, 1); // final block
    put_bits_lsb(1, 2); // fixed Huffman
    // Fixed-Huffman literals 0 to 143 use 8-bit codes starting at 0x30, so literal 0 is 0x30.
    put_code(0x30, 8);  // literal 0
    for (std::uint32_t i = 0; i < repeats; ++i) {
        // Symbols 280 to 287 use 8-bit codes from 0xc0, so 285 is 0xc5, with no extra bits.
        // Distance symbol 0 is the 5-bit code 0, also with no extra bits, so each repeat costs 13
        // bits.
        put_code(0xc5, 8); // length symbol 285: 258 bytes
        put_code(0, 5);    // distance symbol 0: distance 1
    }
    // End-of-block, symbol 256, is the 7-bit code 0.
    put_code(0, 7); // end of block
    if (bits != 0)
        out.push_back(static_cast<std::uint8_t>(acc));
    const std::uint64_t total = 1 + std::uint64_t{258} * repeats;
    // For all-zero data Adler-32's A stays 1 and B gains 1 per byte, so B = total mod 65521. With
    // 100 repeats, total is 25 801, below the modulus.
    test::put_be32(out,
                   static_cast<std::uint32_t>(((total % 65521) << 16) | 1)); // Adler-32 of zeros
    return out;
}

// A 1 × 1 RGBA PNG (pixel 0, 1, 2, 3) with a zTXt chunk of `repeats` runs.
std::vector<std::uint8_t> png_with_compressed_text(std::uint32_t repeats) {
    // Colour type 6 is RGBA, here at 8 bits.
    auto bytes = test::png_header(1, 1, 8, 6);
    // zTXt data: the keyword "Comment", its terminating zero, then compression method 0 (deflate).
    std::vector<std::uint8_t> ztxt{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
    const auto stream = zlib_zero_bomb(repeats);
    ztxt.insert(ztxt.end(), stream.begin(), stream.end());
    test::put_png_chunk(bytes, "zTXt", ztxt);
    // A zlib stream with one final stored block of 5 bytes (LEN 5, then NLEN, its complement):
    // filter byte 0 and the pixel 0, 1, 2, 3. Its Adler-32 of 0x000f0007 is A = 1 + 6 = 7 and B =
    // 1 + 1 + 2 + 4 + 7 = 15.
    test::put_png_chunk(
        bytes, "IDAT",
        {0x78, 0x01, 0x01, 0x05, 0x00, 0xfa, 0xff, 0, 0, 1, 2, 3, 0x00, 0x0f, 0x00, 0x07});
    test::put_png_chunk(bytes, "IEND", {});
    return bytes;
}

TEST(PngDecode, CompressedTextBombIsStoppedByTheChunkLimits) {
    // The same file with a small text decodes: the refusal is the bomb's.
    auto harmless = decode_image(png_with_compressed_text(100));
    ASSERT_TRUE(harmless.ok()) << harmless.error();
    // Alpha sample 3 confirms the IDAT was decoded.
    EXPECT_EQ(sample_at(*harmless, 0, 0, 3), 3u);

    // About 100 MiB of text once inflated, from a 660 KB chunk.
    auto bomb = decode_image(png_with_compressed_text(400'000));
    ASSERT_FALSE(bomb.ok());
    EXPECT_THAT(bomb.error(), HasSubstr("limits"));
}

TEST(PngDecode, ChunkClaimingMoreThanTheFileHoldsIsAnError) {
    auto bytes = test::png_header(1, 1, 8, 6);
    // A declared length of 0x7ffffff0, nearly 2 GiB, with only 64 bytes of data behind it.
    test::put_be32(bytes, 0x7fff'fff0u);
    for (char ch : std::string("tEXt"))
        bytes.push_back(static_cast<std::uint8_t>(ch));
    bytes.resize(bytes.size() + 64, 'a');
    // probe.bytes() must stay under 1 MiB, so no buffer may be sized from the declared length.
    test::LargestAllocation probe;
    auto image = decode_image(bytes);
    EXPECT_FALSE(image.ok());
    EXPECT_LT(probe.bytes(), 1u << 20);
}

} // namespace
} // namespace qm::imaging
