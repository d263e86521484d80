// The default PNG compression, deflated in pieces on every core: sizes that
// make one piece, several, more pieces than one batch holds, and rows longer
// than a piece, in 8 and 16 bits. Each file must decode to the same pixels
// with libspng, and its IDAT data must inflate with zlib as one stream with a
// correct Adler-32 and the row filter bytes in front of every row.
#include "imaging/codec.hpp"
#include "imaging/codec_internal.hpp"
#include "imaging/file_io.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>

namespace qm::imaging {
namespace {

std::vector<std::uint8_t> encode_default(const Image& image) {
    return test::encode_png_bytes(image, PngCompression::default_level);
}

struct Idat {
    std::vector<std::uint8_t> zlib_stream; // every IDAT chunk's data, in order
    std::size_t chunks = 0;
};

Idat collect_idat(const std::vector<std::uint8_t>& png) {
    Idat idat;
    std::size_t pos = 8;
    while (pos + 12 <= png.size()) {
        const std::uint32_t length = (std::uint32_t{png[pos]} << 24) | (png[pos + 1] << 16) |
                                     (png[pos + 2] << 8) | png[pos + 3];
        if (std::string_view(reinterpret_cast<const char*>(&png[pos + 4]), 4) == "IDAT") {
            idat.zlib_stream.insert(idat.zlib_stream.end(), png.begin() + pos + 8,
                                    png.begin() + pos + 8 + length);
            ++idat.chunks;
        }
        pos += 12 + length;
    }
    return idat;
}

// A picture with regions that favour different row filters: smooth
// diagonal shading with a little noise, vertical stripes, rows of one shade,
// and noise.
Image banded_image(std::uint32_t width, std::uint32_t height, ColorType type) {
    auto created = Image::create(width, height, type);
    EXPECT_TRUE(created.ok());
    Image image = std::move(*created);
    const unsigned channels = channel_count(type);
    const bool deep = bytes_per_sample(type) == 2;
    std::uint32_t state = 12345;
    for (std::uint32_t y = 0; y < height; ++y) {
        const unsigned band = static_cast<unsigned>(std::uint64_t{y} * 4 / height);
        for (std::uint32_t x = 0; x < width; ++x)
            for (unsigned c = 0; c < channels; ++c) {
                state = state * 1664525u + 1013904223u;
                std::uint32_t v = 0;
                switch (band) {
                case 0:
                    v = x * 3 + y * 2 + c * 40 + ((state >> 24) & 3);
                    break;
                case 1:
                    v = (x % 17) * 15 + c;
                    break;
                case 2:
                    v = y * 7 + c * 3;
                    break;
                default:
                    v = state >> 20;
                    break;
                }
                const std::size_t index = std::size_t{x} * channels + c;
                if (deep) {
                    const auto s = static_cast<std::uint16_t>(v * 257 + (state >> 28));
                    std::memcpy(image.row(y) + index * 2, &s, 2);
                } else {
                    image.row(y)[index] = static_cast<std::uint8_t>(v);
                }
            }
    }
    return image;
}

struct ParallelCase {
    const char* name;
    ColorType type;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t pieces; // whole rows of at most 1 MiB with their filter bytes, or one row
};

class PngParallelEncode : public ::testing::TestWithParam<ParallelCase> {};

TEST_P(PngParallelEncode, DecodesToTheSamePixelsAsOneValidZlibStream) {
    const auto& c = GetParam();
    const Image source = banded_image(c.width, c.height, c.type);
    const auto png = encode_default(source);
    ASSERT_FALSE(png.empty());

    auto decoded = decode_image(png, 1u << 30);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->color_type(), c.type);
    ASSERT_EQ(decoded->width(), c.width);
    ASSERT_EQ(decoded->height(), c.height);
    EXPECT_TRUE(std::equal(decoded->bytes().begin(), decoded->bytes().end(), source.bytes().begin(),
                           source.bytes().end()));

    // zlib checks the header, the whole stream and the Adler-32 of it all.
    const Idat idat = collect_idat(png);
    const std::size_t stride = source.row_bytes() + 1;
    std::vector<std::uint8_t> filtered(stride * c.height + 1);
    uLongf length = filtered.size();
    ASSERT_EQ(
        uncompress(filtered.data(), &length, idat.zlib_stream.data(), idat.zlib_stream.size()),
        Z_OK);
    ASSERT_EQ(length, stride * c.height);
    std::set<unsigned> filters;
    for (std::uint32_t y = 0; y < c.height; ++y)
        filters.insert(filtered[y * stride]);
    EXPECT_LE(*filters.rbegin(), 4u);
    EXPECT_EQ(idat.chunks, c.pieces) << "one IDAT chunk per piece of about 1 MiB of rows";
}

const ParallelCase parallel_cases[] = {
    {"one_piece_grey8", ColorType::grey8, 1, 3000, 1},
    {"four_pieces_rgb8", ColorType::rgb8, 1500, 800, 4},                   // 232 rows each
    {"pieces_over_several_batches_rgb8", ColorType::rgb8, 3000, 2000, 18}, // 116 rows each
    {"last_piece_short_grey_alpha8", ColorType::grey_alpha8, 333, 10000, 7},
    {"sixteen_bit_across_pieces_rgb16", ColorType::rgb16, 700, 700, 3},
    {"rows_longer_than_a_piece_rgba16", ColorType::rgba16, 140000, 3, 3},
};

INSTANTIATE_TEST_SUITE_P(Sizes, PngParallelEncode, ::testing::ValuesIn(parallel_cases),
                         [](const ::testing::TestParamInfo<ParallelCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// The filter types in front of the rows of a PNG's IDAT data.
std::set<unsigned> row_filters(const std::vector<std::uint8_t>& png, const Image& source) {
    const Idat idat = collect_idat(png);
    EXPECT_GT(idat.chunks, 1u) << "the image should span several pieces";
    const std::size_t stride = source.row_bytes() + 1;
    std::vector<std::uint8_t> filtered(stride * source.height());
    uLongf length = filtered.size();
    EXPECT_EQ(
        uncompress(filtered.data(), &length, idat.zlib_stream.data(), idat.zlib_stream.size()),
        Z_OK);
    std::set<unsigned> filters;
    for (std::uint32_t y = 0; y < source.height(); ++y)
        filters.insert(filtered[y * stride]);
    return filters;
}

std::vector<std::uint8_t> encode_with(const Image& image,
                                      const detail::PngDeflateSetting& setting) {
    test::TempDir dir;
    const auto path = dir / "encoded.png";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    EXPECT_GE(fd, 0);
    auto written = detail::encode_png_parallel(image, fd, setting);
    ::close(fd);
    EXPECT_TRUE(written.ok()) << written.error();
    auto bytes = read_whole_file(path);
    return bytes.ok() ? *bytes : std::vector<std::uint8_t>{};
}

TEST(PngParallelEncode, TheTrialChoosesUpOrAverageRowByRowAndTheBytesDoNotVary) {
    const Image source = banded_image(1200, 1600, ColorType::rgb8);
    const auto png = encode_default(source);
    EXPECT_EQ(row_filters(png, source), (std::set<unsigned>{2, 3}));
    // However the pieces were spread over the threads.
    EXPECT_EQ(encode_default(source), png);
}

TEST(PngParallelEncode, TheSmallestSumChoosesEveryFilterTypeSomewhere) {
    const Image source = banded_image(1200, 1600, ColorType::rgb8);
    const auto png = encode_with(source, detail::previous_png_setting);
    EXPECT_EQ(row_filters(png, source), (std::set<unsigned>{0, 1, 2, 3, 4}));
    auto decoded = decode_image(png, 1u << 30);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_TRUE(std::equal(decoded->bytes().begin(), decoded->bytes().end(), source.bytes().begin(),
                           source.bytes().end()));
}

TEST(PngParallelEncode, AFailedWriteInTheMiddleReportsTheOperatingSystemError) {
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/full";
    const Image image = banded_image(1500, 800, ColorType::rgb8);
    auto written = encode_png(image, fd, PngCompression::default_level);
    ::close(fd);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "No space left on device (os error 28)");
}

} // namespace
} // namespace qm::imaging
