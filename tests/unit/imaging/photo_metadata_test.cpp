// Orientation and colour profiles: the EXIF reader on hostile bytes, the
// eight orientations on real JPEG, PNG and WebP files, and the conversion of
// Display P3, Adobe RGB and grey profiles to sRGB against a reference built
// here from the profiles' primaries and tone curves (matrix and curve in
// double precision, clipped to sRGB's gamut). The fixtures come from
// scripts/make_photo_fixtures.py, whose pixel patterns are mirrored below.
#include "imaging/codec.hpp"
#include "imaging/color_profile.hpp"
#include "imaging/embedded_metadata.hpp"
#include "imaging/exif_orientation.hpp"
#include "imaging/orient.hpp"

#include "unit/imaging/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace qm::imaging {
namespace {

using test::read_fixture;
using Bytes = std::vector<std::uint8_t>;

// ---- the EXIF reader ---------------------------------------------------------------

// A TIFF block whose IFD0 holds the given entries (tag, type, count, value).
struct Entry {
    // tag and type are the TIFF entry's tag (0x0112 is Orientation, 0x010f is Make) and its field
    // type (2 ASCII, 3 SHORT, 4 LONG). value fills only the first two bytes of the entry's
    // four-byte value field.
    std::uint16_t tag, type;
    std::uint32_t count;
    std::uint16_t value;
};

// Writes the header (byte-order mark, 42, IFD0 pointer), then the IFD count, 12-byte entries and a
// zero next-IFD link. The count always sits at offset 8 and the entries at 10, wherever ifd_offset
// points. declared_count is written as given, so pointer and count can both disagree with the
// bytes on purpose. With one entry the block is 8 + 2 + 12 + 4 = 26 bytes.
Bytes tiff(bool big_endian, const std::vector<Entry>& entries, std::uint16_t declared_count,
           std::uint32_t ifd_offset = 8) {
    Bytes out;
    // Every multi-byte field goes through u16 or u32, so one flag switches the whole block between
    // "MM" (big-endian) and "II" (little-endian) order.
    auto u16 = [&](std::uint16_t v) {
        if (big_endian)
            out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
        else
            out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    };
    // Built from two u16 halves, the high half first for big-endian, so all four bytes come out in
    // the chosen order.
    auto u32 = [&](std::uint32_t v) {
        if (big_endian) {
            u16(std::uint16_t(v >> 16));
            u16(std::uint16_t(v));
        } else {
            u16(std::uint16_t(v));
            u16(std::uint16_t(v >> 16));
        }
    };
    out.insert(out.end(), big_endian ? std::initializer_list<std::uint8_t>{'M', 'M'}
                                     : std::initializer_list<std::uint8_t>{'I', 'I'});
    u16(42);
    u32(ifd_offset);
    u16(declared_count);
    for (const Entry& e : entries) {
        u16(e.tag);
        u16(e.type);
        u32(e.count);
        // A SHORT value sits left-justified in the four-byte field, followed by two zero bytes of
        // padding.
        u16(e.value);
        u16(0);
    }
    u32(0); // no next IFD
    return out;
}

// Prepends the six-byte "Exif\0\0" header that a JPEG APP1 segment puts before its TIFF block, so
// the reader is tested both with and without it.
Bytes with_exif_prefix(Bytes tiff_bytes) {
    static constexpr std::uint8_t prefix[] = {'E', 'x', 'i', 'f', 0, 0};
    tiff_bytes.insert(tiff_bytes.begin(), std::begin(prefix), std::end(prefix));
    return tiff_bytes;
}

struct ExifCase {
    std::string name;
    Bytes bytes;
    int expected;
};

// Builds the inputs for read_exif_orientation, each with the value it must yield. Every malformed
// or out-of-range input expects 1, the upright fallback.
std::vector<ExifCase> exif_cases() {
    // A four-byte ASCII Make entry placed ahead of the orientation tag in the big-endian cases, so
    // the reader must step past an unrelated entry first.
    const Entry make{0x010f, 2, 4, 0};
    std::vector<ExifCase> cases;
    for (int v = 1; v <= 8; ++v) {
        const auto value = static_cast<std::uint16_t>(v);
        cases.push_back(
            {"little_endian_" + std::to_string(v), tiff(false, {{0x0112, 3, 1, value}}, 1), v});
        cases.push_back(
            {"big_endian_" + std::to_string(v), tiff(true, {make, {0x0112, 3, 1, value}}, 2), v});
    }
    cases.push_back(
        {"behind_exif_prefix", with_exif_prefix(tiff(true, {{0x0112, 3, 1, 6}}, 1)), 6});
    cases.push_back({"empty", {}, 1});
    cases.push_back({"only_the_prefix", with_exif_prefix({}), 1});
    Bytes cut = tiff(false, {{0x0112, 3, 1, 6}}, 1);
    // Seven bytes stop inside the four-byte IFD0 pointer, one short of the full eight-byte header.
    cases.push_back({"header_cut", Bytes(cut.begin(), cut.begin() + 7), 1});
    // 8 header bytes, 2 count bytes and 9 of the entry's 12 bytes: the cut leaves just one byte of
    // the four-byte value field.
    cases.push_back({"entry_cut_in_its_value", Bytes(cut.begin(), cut.begin() + 8 + 2 + 9), 1});
    Bytes bad_magic = cut;
    // In little-endian order byte 2 is the low byte of 42, so this makes the magic 43.
    bad_magic[2] = 43;
    cases.push_back({"not_42", bad_magic, 1});
    Bytes bad_order = cut;
    bad_order[0] = 'X';
    cases.push_back({"unknown_byte_order", bad_order, 1});
    // A pointer of 0xfffffff0 lies far beyond the 26-byte block, and the result must still be
    // upright.
    cases.push_back({"ifd_past_the_end", tiff(false, {{0x0112, 3, 1, 6}}, 1, 0xffff'fff0), 1});
    cases.push_back({"ifd_at_the_last_byte", tiff(false, {}, 0, 17), 1});
    // A count far beyond the bytes: the entries present are still read.
    cases.push_back({"huge_count_tag_present", tiff(true, {{0x0112, 3, 1, 8}}, 0xffff), 8});
    // With no entries written, the 0xffff count is followed only by the four-byte next link, which
    // is too short for any 12-byte entry.
    cases.push_back({"huge_count_no_entries", tiff(true, {}, 0xffff), 1});
    // IFD0 pointing at the header itself, and a next-IFD link to itself:
    // only IFD0 is read, so no chain can loop.
    cases.push_back({"ifd_offset_zero", tiff(false, {{0x0112, 3, 1, 6}}, 1, 0), 1});
    // The last four bytes are the next-IFD link. In little-endian order byte size − 4 is its low
    // byte, so the link becomes 8, the offset of IFD0.
    Bytes looping = tiff(false, {{0x0112, 3, 1, 5}}, 1);
    looping[looping.size() - 4] = 8; // next IFD = IFD0
    cases.push_back({"next_ifd_loops_back", looping, 5});
    // 0 and 9 lie outside EXIF's 1..8 and fall back to upright. So do a LONG-typed tag, a zero
    // count and a block with no orientation tag at all.
    cases.push_back({"value_0", tiff(false, {{0x0112, 3, 1, 0}}, 1), 1});
    cases.push_back({"value_9", tiff(false, {{0x0112, 3, 1, 9}}, 1), 1});
    cases.push_back({"type_long", tiff(false, {{0x0112, 4, 1, 6}}, 1), 1});
    cases.push_back({"count_0", tiff(false, {{0x0112, 3, 0, 6}}, 1), 1});
    cases.push_back({"other_tags_only", tiff(true, {make}, 1), 1});
    return cases;
}

// The result is compared after a cast to int, so each Orientation value must equal its EXIF number
// 1..8.
class ExifOrientation : public ::testing::TestWithParam<ExifCase> {};

TEST_P(ExifOrientation, ReadsTheTagOrFallsBackToUpright) {
    const ExifCase& c = GetParam();
    EXPECT_EQ(static_cast<int>(read_exif_orientation(c.bytes)), c.expected);
}

// Each case's own name becomes the test name, so names must stay unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExifOrientation, ::testing::ValuesIn(exif_cases()),
    [](const ::testing::TestParamInfo<ExifOrientation::ParamType>& param_info) {
        return param_info.param.name;
    });

TEST(ExifOrientation, NoPrefixOfAValidBlockReadsPastItsEnd) {
    // Every cut of a valid block: a shorter copy on the heap, so AddressSanitizer
    // and the fuzz build would see any read past it.
    const Bytes whole = with_exif_prefix(tiff(true, {{0x010f, 2, 4, 0}, {0x0112, 3, 1, 7}}, 2));
    // n runs from 0 to size − 1, so every proper prefix is tried, the empty one included. The
    // whole block is 6 + 8 + 2 + 24 + 4 = 44 bytes.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        const auto got = read_exif_orientation(cut);
        // A prefix that still holds the complete orientation entry may yield 7 (transversed); any
        // other prefix must fall back to upright.
        EXPECT_TRUE(got == Orientation::upright || got == Orientation::transversed) << n;
    }
    EXPECT_EQ(read_exif_orientation(whole), Orientation::transversed);
}

// ---- orientation ----------------------------------------------------------------------

// Mirrors scripts/make_photo_fixtures.py.
constexpr std::array<std::array<std::uint8_t, 3>, 6> orient_blocks = {
    {{230, 30, 30}, {30, 200, 40}, {40, 60, 220}, {240, 220, 40}, {200, 40, 210}, {30, 210, 220}}};
// The picture as shown: the six orient_blocks colours as 8 × 8 squares in 3 columns and 2 rows.
constexpr std::uint32_t shown_width = 24, shown_height = 16;

// Every pixel within `tolerance` of the upright picture.
void expect_upright(const Image& image, int tolerance, const std::string& label) {
    ASSERT_EQ(image.color_type(), ColorType::rgb8) << label;
    ASSERT_EQ(image.width(), shown_width) << label;
    ASSERT_EQ(image.height(), shown_height) << label;
    // Keeps the largest absolute difference over every sample, so a failure reports the worst
    // error rather than the first one.
    int worst = 0;
    // The block index is (y / 8) * 3 + x / 8. For example, pixel (17, 9) falls in row 1, column 2,
    // which is block 5.
    for (std::uint32_t y = 0; y < shown_height; ++y)
        for (std::uint32_t x = 0; x < shown_width; ++x)
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(int{image.row(y)[x * 3 + c]} -
                                                 int{orient_blocks[(y / 8) * 3 + x / 8][c]}));
    EXPECT_LE(worst, tolerance) << label;
}

class OrientedFile : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(OrientedFile, DecodesUprightFromBytesAndFromTheFile) {
    const auto& [extension, value] = GetParam();
    const std::string name = "orient_" + std::to_string(value) + "." + extension;
    // JPEG at quality 100 keeps a flat 8 × 8 block within a level.
    const int tolerance = extension == "jpg" ? 1 : 0;
    const Bytes bytes = read_fixture(name);
    auto decoded = decode_image(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    expect_upright(*decoded, tolerance, name);

    // The sniffed format lets decode_file_as take a second route, from the file path, which must
    // apply the same orientation.
    const auto format = format_from_bytes(bytes);
    ASSERT_TRUE(format);
    // The path route asks for RGB8 output directly, to match expect_upright's first check.
    auto from_file = decode_file_as(*format, test::fixture_path(name).string(), DecodeTarget::rgb8);
    ASSERT_TRUE(from_file.ok()) << from_file.error();
    expect_upright(*from_file, tolerance, name + " (file)");

    // The header query reports the stored size, as the header holds it.
    auto header = read_dimensions(bytes);
    ASSERT_TRUE(header.ok());
    // Values 5 to 8 swap the axes, so the stored picture is 16 wide and 24 high and the header
    // reports width 16.
    const bool swapped = value >= 5;
    EXPECT_EQ(header->width, swapped ? shown_height : shown_width);
    // The metadata reader must report the same orientation that both decoders applied.
    EXPECT_EQ(read_embedded_metadata(*format, bytes).orientation, static_cast<Orientation>(value));
}

// Each format is crossed with values 1 to 8 (Range's end is exclusive), giving 24 cases named like
// "webp_6".
INSTANTIATE_TEST_SUITE_P(EveryValue, OrientedFile,
                         ::testing::Combine(::testing::Values("jpg", "png", "webp"),
                                            ::testing::Range(1, 9)),
                         [](const ::testing::TestParamInfo<OrientedFile::ParamType>& param_info) {
                             return std::get<0>(param_info.param) + "_" +
                                    std::to_string(std::get<1>(param_info.param));
                         });

// The pixel moves on a 16-bit image with alpha and odd sides, against the
// definition of each value written out as the stored pixel for a shown one.
TEST(OrientUpright, EveryValueOnSixteenBitRgbaWithOddSides) {
    // Odd, unequal sides make any swap of width and height, or any off-by-one in a mirrored index,
    // show up.
    constexpr std::uint32_t w = 5, h = 3;
    auto stored = Image::create(w, h, ColorType::rgba16);
    ASSERT_TRUE(stored.ok());
    // Each sample is x·1000 + y·100 + c + 7, distinct for every pixel and channel. The largest, at
    // (4, 2) channel 3, is 4210 and fits in 16 bits.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                stored->row_as<std::uint16_t>(y)[x * 4 + c] =
                    static_cast<std::uint16_t>(x * 1000 + y * 100 + c + 7);
    for (int v = 1; v <= 8; ++v) {
        auto shown = orient_upright(*stored, static_cast<Orientation>(v));
        ASSERT_TRUE(shown.ok());
        const bool swapped = v >= 5;
        ASSERT_EQ(shown->width(), swapped ? h : w) << v;
        ASSERT_EQ(shown->height(), swapped ? w : h) << v;
        for (std::uint32_t y = 0; y < shown->height(); ++y) {
            for (std::uint32_t x = 0; x < shown->width(); ++x) {
                // Row v − 1 gives, for the shown pixel (x, y), the stored pixel it must come from.
                // For v = 6 the shown size is 3 × 5, and shown (0, 0) comes from stored (0, h − 1
                // − 0) = (0, 2).
                const std::array<std::array<std::uint32_t, 2>, 8> source = {{{x, y},
                                                                             {w - 1 - x, y},
                                                                             {w - 1 - x, h - 1 - y},
                                                                             {x, h - 1 - y},
                                                                             {y, x},
                                                                             {y, h - 1 - x},
                                                                             {w - 1 - y, h - 1 - x},
                                                                             {w - 1 - y, x}}};
                const auto [sx, sy] = source[v - 1];
                for (int c = 0; c < 4; ++c)
                    ASSERT_EQ(shown->row_as<std::uint16_t>(y)[x * 4 + c],
                              stored->row_as<std::uint16_t>(sy)[sx * 4 + c])
                        << "value " << v << " at " << x << "," << y;
            }
        }
    }
}

// ---- colour profiles -----------------------------------------------------------------

using Matrix = std::array<std::array<double, 3>, 3>;

// Adjugate over determinant: r[i][j] is the cofactor of m[j][i]. Rows a, b and columns c, d are
// taken in cyclic order, so the cofactor's sign comes out without a separate (−1)^(i+j) factor.
Matrix inverse(const Matrix& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Matrix r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
            r[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
        }
    return r;
}

// An ordinary row-by-column product. Applied to a column vector, product(a, b) applies b first,
// then a.
Matrix product(const Matrix& a, const Matrix& b) {
    Matrix r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                r[i][j] += a[i][k] * b[k][j];
    return r;
}

// RGB to XYZ for primaries (x, y) and the D65 white point.
Matrix rgb_to_xyz(const std::array<std::array<double, 2>, 3>& primaries) {
    // Each column is one primary's XYZ at luminance Y = 1: (x/y, 1, (1 − x − y)/y).
    Matrix p{};
    for (int c = 0; c < 3; ++c) {
        const double x = primaries[c][0], y = primaries[c][1];
        p[0][c] = x / y;
        p[1][c] = 1.0;
        p[2][c] = (1 - x - y) / y;
    }
    const double wx = 0.3127, wy = 0.3290;
    const std::array<double, 3> white = {wx / wy, 1.0, (1 - wx - wy) / wy};
    // s = P⁻¹·white is the luminance each primary needs for RGB (1, 1, 1) to land on the D65 white
    // point. Scaling each column by it gives the final matrix.
    const Matrix pi = inverse(p);
    std::array<double, 3> s{};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            s[i] += pi[i][k] * white[k];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            p[r][c] *= s[c];
    return p;
}

// The sRGB transfer curve: a linear segment up to 0.04045, and a 2.4 power with an offset above
// it. srgb_encode is its inverse.
double srgb_decode(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double srgb_encode(double l) {
    // This clamp is the clipping to sRGB's gamut: wide-gamut colours that fall outside 0..1 in
    // linear sRGB are cut before encoding.
    l = std::clamp(l, 0.0, 1.0);
    return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

constexpr std::array<std::array<double, 2>, 3> srgb_primaries = {
    {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}}};
constexpr std::array<std::array<double, 2>, 3> p3_primaries = {
    {{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}}};
constexpr std::array<std::array<double, 2>, 3> adobe_primaries = {
    {{0.64, 0.33}, {0.21, 0.71}, {0.15, 0.06}}};
// 563/256 = 2.19921875, the pure power curve adobe_reference decodes with.
constexpr double adobe_gamma = 563.0 / 256.0;

// All the reference needs from a source profile: its linear-RGB-to-linear-sRGB matrix and its
// decoding curve. Both sides go through XYZ with the same D65 white, so no white-point adaptation
// sits between them.
struct Reference {
    Matrix to_srgb;
    double (*decode)(double);
};

Reference p3_reference() {
    // Read right to left: P3 linear to XYZ, then XYZ to linear sRGB. P3 decodes with sRGB's own
    // curve.
    return {product(inverse(rgb_to_xyz(srgb_primaries)), rgb_to_xyz(p3_primaries)), srgb_decode};
}
Reference adobe_reference() {
    // A lambda without captures converts to the plain function pointer that Reference::decode
    // holds.
    return {product(inverse(rgb_to_xyz(srgb_primaries)), rgb_to_xyz(adobe_primaries)),
            [](double v) { return std::pow(v, adobe_gamma); }};
}

// Source samples in 0..1 to sRGB in 0..1.
std::array<double, 3> reference_pixel(const Reference& ref, std::array<double, 3> in) {
    // Decodes each channel to linear light, applies the matrix, then encodes and clips each output
    // channel.
    std::array<double, 3> linear{}, out{};
    for (int c = 0; c < 3; ++c)
        linear[c] = ref.decode(in[c]);
    for (int r = 0; r < 3; ++r) {
        double sum = 0;
        for (int c = 0; c < 3; ++c)
            sum += ref.to_srgb[r][c] * linear[c];
        out[r] = srgb_encode(sum);
    }
    return out;
}

// The largest difference, in units of the type's full scale times `scale`,
// between the decoded image and the reference applied to `source`.
double worst_difference(const Image& decoded, const Image& source, const Reference& ref) {
    // These are non-fatal checks, so a mismatch is reported without stopping the comparison below.
    EXPECT_EQ(decoded.color_type(), source.color_type());
    EXPECT_EQ(decoded.width(), source.width());
    EXPECT_EQ(decoded.height(), source.height());
    // Two-byte samples mean 16-bit data, normalised by 65535; otherwise by 255. Only three
    // channels are read per pixel, so both images must be RGB.
    const bool deep = bytes_per_sample(source.color_type()) == 2;
    const double full = deep ? 65535.0 : 255.0;
    double worst = 0;
    for (std::uint32_t y = 0; y < source.height(); ++y)
        for (std::uint32_t x = 0; x < source.width(); ++x) {
            std::array<double, 3> in{}, got{};
            for (int c = 0; c < 3; ++c) {
                in[c] =
                    (deep ? source.row_as<std::uint16_t>(y)[x * 3 + c] : source.row(y)[x * 3 + c]) /
                    full;
                got[c] =
                    deep ? decoded.row_as<std::uint16_t>(y)[x * 3 + c] : decoded.row(y)[x * 3 + c];
            }
            const auto want = reference_pixel(ref, in);
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(got[c] - want[c] * full));
        }
    return worst;
}

// Mirrors profile_pixel and profile_pixel16 of the fixture script.
constexpr std::uint32_t profile_size = 16;

// Steps of 17 at 8 bits and 4369 at 16 bits both span the full range over 16 pixels (15 × 17 =
// 255, 15 × 4369 = 65535).
Image profile_source(bool deep) {
    auto image =
        Image::create(profile_size, profile_size, deep ? ColorType::rgb16 : ColorType::rgb8);
    EXPECT_TRUE(image.ok());
    for (std::uint32_t y = 0; y < profile_size; ++y)
        for (std::uint32_t x = 0; x < profile_size; ++x) {
            if (deep) {
                auto* p = image->row_as<std::uint16_t>(y) + x * 3;
                p[0] = static_cast<std::uint16_t>(x * 4369);
                p[1] = static_cast<std::uint16_t>(y * 4369);
                // Blue mixes both coordinates so the channels vary independently. The x * 13 term
                // keeps 16-bit blue off the 4369 grid; the largest value, 14 × 4369 + 15 × 13 =
                // 61361, still fits.
                p[2] = static_cast<std::uint16_t>(((x * 5 + y * 3) % 15) * 4369 + x * 13);
            } else {
                auto* p = image->row(y) + x * 3;
                p[0] = static_cast<std::uint8_t>(x * 17);
                p[1] = static_cast<std::uint8_t>(y * 17);
                p[2] = static_cast<std::uint8_t>(((x * 7 + y * 11) % 16) * 17);
            }
        }
    return std::move(*image);
}

// A JPEG's bytes with every APP2 segment (the ICC pieces) left out: its
// pixels as stored, untouched by any profile.
Bytes without_app2(const Bytes& bytes) {
    Bytes out(bytes.begin(), bytes.begin() + 2);
    std::size_t pos = 2;
    // Walks marker segments from just after SOI until start-of-scan (0xda) or a byte that is not
    // 0xff. Each segment's two length bytes count themselves but not the marker, hence the 2 +
    // length step.
    while (pos + 4 <= bytes.size() && bytes[pos] == 0xff && bytes[pos + 1] != 0xda) {
        const std::size_t length = (std::size_t{bytes[pos + 2]} << 8) | bytes[pos + 3];
        // 0xe2 is APP2, which carries the ICC pieces. Every other segment, EXIF included, is
        // copied, so orientation and pixel data stay as they were.
        if (bytes[pos + 1] != 0xe2)
            out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                       bytes.begin() + static_cast<std::ptrdiff_t>(pos + 2 + length));
        pos += 2 + length;
    }
    // Everything from SOS on, the entropy-coded data and EOI, is copied unchanged.
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
    return out;
}

Image decode_fixture(const std::string& name) {
    auto decoded = decode_image(read_fixture(name));
    EXPECT_TRUE(decoded.ok()) << name << ": " << decoded.error();
    // The failure is already recorded; returning an empty Image lets the caller's size checks fail
    // instead of dereferencing a failed result.
    return decoded.ok() ? std::move(*decoded) : Image{};
}

// Tolerances, against the double-precision reference: 8-bit results within
// one level (0.56 measured; lcms's 8-bit path works in 16-bit fixed point),
// 16-bit results within 16 of 65535, a sixteenth of an 8-bit level (8.2
// measured).
struct ProfileCase {
    std::string fixture;
    bool deep;
    Reference (*reference)();
    double tolerance; // in units of the file's own sample
};

class ProfileConversion : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileConversion, MatchesTheReferenceTransform) {
    const ProfileCase& c = GetParam();
    const Image decoded = decode_fixture(c.fixture);
    Image source;
    // Lossy coding moves a JPEG's pixels off the generated pattern, so its reference input is the
    // same file decoded with its APP2 segments removed. The PNG and WebP fixtures must hold the
    // generated pattern exactly.
    if (c.fixture.ends_with(".jpg")) {
        auto raw = decode_image(without_app2(read_fixture(c.fixture)));
        ASSERT_TRUE(raw.ok()) << raw.error();
        source = std::move(*raw);
    } else {
        source = profile_source(c.deep);
    }
    const double worst = worst_difference(decoded, source, c.reference());
    EXPECT_LE(worst, c.tolerance) << c.fixture;
    // And the conversion did something: the untouched pixels are far off.
    EXPECT_GT(worst_difference(source, source, c.reference()), 10 * c.tolerance) << c.fixture;
}

// The 16-bit case's tolerance of 16 is in 16-bit levels, a sixteenth of an 8-bit level.
INSTANTIATE_TEST_SUITE_P(
    WideGamut, ProfileConversion,
    ::testing::Values(ProfileCase{"profile_p3.png", false, p3_reference, 1.0},
                      ProfileCase{"profile_p3.jpg", false, p3_reference, 1.0},
                      ProfileCase{"profile_p3.webp", false, p3_reference, 1.0},
                      ProfileCase{"profile_adobe_rgb.png", false, adobe_reference, 1.0},
                      ProfileCase{"profile_adobe_rgb_16.png", true, adobe_reference, 16.0}),
    [](const ::testing::TestParamInfo<ProfileConversion::ParamType>& param_info) {
        // gtest names take only letters, digits and underscores, so "profile_p3.webp" becomes
        // "profile_p3_webp".
        std::string name = param_info.param.fixture;
        for (char& ch : name)
            if (ch == '.')
                ch = '_';
        return name;
    });

TEST(ProfileConversion, AnSrgbProfileLeavesThePixelsExactlyAsStored) {
    const Image decoded = decode_fixture("profile_srgb.png");
    const Image source = profile_source(false);
    // The sizes are checked first, so the three-iterator std::equal stays within source's buffer.
    // The bytes must match exactly, with no tolerance.
    ASSERT_EQ(decoded.bytes().size(), source.bytes().size());
    EXPECT_TRUE(std::equal(decoded.bytes().begin(), decoded.bytes().end(), source.bytes().begin()));
}

TEST(ProfileConversion, GreyThroughItsProfileStaysGreyWithTheSrgbCurve) {
    const Image decoded = decode_fixture("profile_grey_gamma18.png");
    ASSERT_EQ(decoded.color_type(), ColorType::grey8);
    double worst = 0, untouched = 0;
    for (std::uint32_t x = 0; x < profile_size; ++x) {
        // The expected value depends on x alone: level x·17, decoded with gamma 1.8, then encoded
        // with the sRGB curve. For x = 8, 136/255 = 0.533 becomes 0.322 linear, then about 153.8,
        // some 18 levels above the untouched 136.
        const double v = x * 17 / 255.0;
        const double want = srgb_encode(std::pow(v, 1.8)) * 255;
        worst = std::max(worst, std::abs(decoded.row(3)[x] - want));
        untouched = std::max(untouched, std::abs(x * 17 - want));
    }
    EXPECT_LE(worst, 1.0);
    EXPECT_GT(untouched, 10.0);
}

TEST(ProfileConversion, SrgbIsRecognisedAndTheWideProfilesAreNot) {
    // Gets the raw ICC bytes each container stores. format_from_bytes is dereferenced without a
    // check, so every name passed must be a readable fixture.
    const auto profile_of = [](const std::string& name) {
        const Bytes bytes = read_fixture(name);
        return read_embedded_metadata(*format_from_bytes(bytes), bytes).icc_profile;
    };
    // An empty profile and 600 filler bytes both count as sRGB, so files without a usable profile
    // take the path with no conversion.
    EXPECT_TRUE(describes_srgb({}));
    EXPECT_TRUE(describes_srgb(profile_of("profile_srgb.png")));
    const Bytes garbage(600, 0x5a);
    EXPECT_TRUE(describes_srgb(garbage));
    for (const char* name : {"profile_p3.png", "profile_p3.jpg", "profile_p3.webp",
                             "profile_adobe_rgb.png", "profile_grey_gamma18.png"}) {
        const Bytes profile = profile_of(name);
        // More than 100 bytes shows a real profile was extracted, so the false below cannot come
        // from an empty read.
        EXPECT_GT(profile.size(), 100u) << name;
        EXPECT_FALSE(describes_srgb(profile)) << name;
    }
    // The JPEG's profile, reassembled from pieces stored out of order, is
    // the PNG's byte for byte.
    EXPECT_EQ(profile_of("profile_p3.jpg"), profile_of("profile_p3.png"));
}

TEST(ProfileConversion, APhonePhotoOnItsSideInDisplayP3ComesOutUprightAndConverted) {
    const Image decoded = decode_fixture("orient_6_p3.jpg");
    ASSERT_EQ(decoded.width(), shown_width);
    ASSERT_EQ(decoded.height(), shown_height);
    const Reference ref = p3_reference();
    // Samples the centre of each 8 × 8 block (offset 4), away from the edges where neighbouring
    // colours meet. The 2-level tolerance covers JPEG coding on top of the conversion.
    for (std::uint32_t by = 0; by < 2; ++by)
        for (std::uint32_t bx = 0; bx < 3; ++bx) {
            const auto& block = orient_blocks[by * 3 + bx];
            const auto want =
                reference_pixel(ref, {block[0] / 255.0, block[1] / 255.0, block[2] / 255.0});
            const std::uint8_t* got = decoded.row(by * 8 + 4) + (bx * 8 + 4) * 3;
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(got[c], want[c] * 255, 2.0) << bx << "," << by;
        }
}

// Mirrors cmyk_model and CMYK_BLOCKS of the fixture script: the print
// profile's own inks, each dirtied a little by its neighbour.
std::array<double, 3> cmyk_model(double c, double m, double y, double k) {
    // Each channel is the complement of its own ink, dimmed by a fraction of one neighbouring ink
    // and by black. For (0.2, 0.7, 0.4, 0.1), red is 0.8 × 0.895 × 0.9 = 0.644, about 164, while
    // the plain (1 − c)(1 − k) gives 0.72, about 184.
    return {(1 - c) * (1 - 0.15 * m) * (1 - k), (1 - m) * (1 - 0.10 * c) * (1 - k),
            (1 - y) * (1 - 0.20 * m) * (1 - k)};
}
// Eight blocks: white, each ink alone, black alone, and three mixes. The image holds one
// 8-pixel-wide block per entry.
constexpr std::array<std::array<double, 4>, 8> cmyk_blocks = {{{0, 0, 0, 0},
                                                               {1, 0, 0, 0},
                                                               {0, 1, 0, 0},
                                                               {0, 0, 1, 0},
                                                               {0, 0, 0, 1},
                                                               {0.5, 0.5, 0, 0},
                                                               {0.2, 0.7, 0.4, 0.1},
                                                               {0.6, 0.1, 0.8, 0.3}}};

TEST(ProfileConversion, CmykGoesThroughItsPrintProfile) {
    const Image decoded = decode_fixture("profile_cmyk.jpg");
    ASSERT_EQ(decoded.color_type(), ColorType::rgb8);
    ASSERT_EQ(decoded.width(), 8u * cmyk_blocks.size());
    double worst = 0, plain_formula = 0;
    for (std::size_t i = 0; i < cmyk_blocks.size(); ++i) {
        const auto& [c, m, y, k] = cmyk_blocks[i];
        const auto want = cmyk_model(c, m, y, k);
        const std::array<double, 3> naive = {(1 - c) * (1 - k), (1 - m) * (1 - k),
                                             (1 - y) * (1 - k)};
        // Row 4 and column i·8 + 4 are the centre of block i.
        const std::uint8_t* got = decoded.row(4) + (i * 8 + 4) * 3;
        for (int ch = 0; ch < 3; ++ch) {
            worst = std::max(worst, std::abs(got[ch] - want[ch] * 255));
            // plain_formula measures how far the naive formula sits from the model, which shows
            // the fixture's profile differs from it.
            plain_formula = std::max(plain_formula, std::abs(naive[ch] * 255 - want[ch] * 255));
        }
    }
    // The profile's table has 11 points a side, interpolated in four
    // dimensions through Lab: 4.0 levels at worst here.
    EXPECT_LE(worst, 5.0);
    EXPECT_GT(plain_formula, 30.0); // the plain formula would be far off
}

// ---- hostile profiles and EXIF inside real files ----------------------------------------

// orient_1.jpg with segments spliced in after SOI.
Bytes jpeg_with_segments(const std::vector<std::pair<std::uint8_t, Bytes>>& segments) {
    // Only the first two bytes (SOI) come before the splice, so the new segments precede every
    // segment of the base file.
    const Bytes base = read_fixture("orient_1.jpg");
    Bytes out(base.begin(), base.begin() + 2);
    for (const auto& [marker, payload] : segments) {
        // A JPEG segment length counts its own two bytes, so a payload must stay under 65534 bytes
        // to fit the 16-bit field.
        const std::size_t length = payload.size() + 2;
        out.insert(out.end(), {0xff, marker, std::uint8_t(length >> 8), std::uint8_t(length)});
        out.insert(out.end(), payload.begin(), payload.end());
    }
    out.insert(out.end(), base.begin() + 2, base.end());
    return out;
}

// An APP2 ICC piece: "ICC_PROFILE" and a zero byte, then this piece's 1-based sequence number and
// the total count of pieces, then the data.
Bytes icc_piece(std::uint8_t number, std::uint8_t count, Bytes data) {
    const std::uint8_t prefix[] = {'I', 'C', 'C', '_', 'P', 'R',    'O',
                                   'F', 'I', 'L', 'E', 0,   number, count};
    data.insert(data.begin(), std::begin(prefix), std::end(prefix));
    return data;
}

TEST(HostileMetadata, BrokenProfilesAndExifLeaveThePictureAsStored) {
    // The P3 profile is taken from the PNG fixture, so the pieces below carry a real profile.
    const Bytes p3 = [] {
        const Bytes bytes = read_fixture("profile_p3.png");
        return read_embedded_metadata(ImageFormat::png, bytes).icc_profile;
    }();
    ASSERT_GT(p3.size(), 200u);
    const Bytes first_half(p3.begin(), p3.begin() + static_cast<std::ptrdiff_t>(p3.size() / 2));
    const Bytes second_half(p3.begin() + static_cast<std::ptrdiff_t>(p3.size() / 2), p3.end());
    Bytes bad_tags = p3;
    // Bytes 128 to 131 of an ICC profile, just past its 128-byte header, hold the tag count.
    bad_tags[128] = bad_tags[129] = bad_tags[130] = bad_tags[131] = 0xff; // 4 billion tags
    const Bytes garbage(300, 0xa5);
    // The EXIF header and a big-endian TIFF header whose IFD0 pointer stops after two of its four
    // bytes.
    const Bytes tiff_cut = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0xff, 0xff};

    const std::vector<std::pair<std::string, std::vector<std::pair<std::uint8_t, Bytes>>>> cases = {
        {"garbage_profile", {{0xe2, icc_piece(1, 1, garbage)}}},
        {"truncated_profile", {{0xe2, icc_piece(1, 1, first_half)}}},
        {"tag_count_huge", {{0xe2, icc_piece(1, 1, bad_tags)}}},
        {"piece_missing", {{0xe2, icc_piece(1, 2, first_half)}}},
        {"piece_twice",
         {{0xe2, icc_piece(1, 2, first_half)},
          {0xe2, icc_piece(1, 2, first_half)},
          {0xe2, icc_piece(2, 2, second_half)}}},
        {"counts_disagree",
         {{0xe2, icc_piece(1, 2, first_half)}, {0xe2, icc_piece(2, 3, second_half)}}},
        {"number_zero", {{0xe2, icc_piece(0, 1, p3)}}},
        {"number_past_count", {{0xe2, icc_piece(3, 2, p3)}}},
        {"huge_count", {{0xe2, icc_piece(1, 255, p3)}}},
        {"empty_piece", {{0xe2, icc_piece(1, 1, {})}}},
        {"exif_cut_short", {{0xe1, tiff_cut}}},
    };
    // Every spliced file must decode to exactly these bytes. A faulty profile or EXIF block must
    // be ignored, without failing the decode and without being partly applied.
    const Image plain = decode_fixture("orient_1.jpg");
    for (const auto& [name, segments] : cases) {
        // Each case splices only its own segments into a fresh copy of orient_1.jpg.
        auto decoded = decode_image(jpeg_with_segments(segments));
        ASSERT_TRUE(decoded.ok()) << name << ": " << decoded.error();
        ASSERT_EQ(decoded->bytes().size(), plain.bytes().size()) << name;
        EXPECT_TRUE(
            std::equal(decoded->bytes().begin(), decoded->bytes().end(), plain.bytes().begin()))
            << name;
    }
    // The same pieces in working order do convert (the cases above fail
    // for their fault, not for the splicing).
    auto whole = decode_image(jpeg_with_segments(
        {{0xe2, icc_piece(2, 2, second_half)}, {0xe2, icc_piece(1, 2, first_half)}}));
    ASSERT_TRUE(whole.ok());
    // The pieces arrive as 2 then 1, so reassembly must order them by number. A result that
    // differs from plain shows the profile was applied.
    EXPECT_FALSE(std::equal(whole->bytes().begin(), whole->bytes().end(), plain.bytes().begin()));
}

} // namespace
} // namespace qm::imaging
