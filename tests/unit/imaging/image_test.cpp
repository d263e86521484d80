/*
 * Checks that Image::create zero-fills a buffer of tightly packed rows, that it refuses sizes that
 * can't be allocated, and that checked_image_bytes reports overflow as an empty optional.
 */
#include "imaging/image.hpp"

#include <gtest/gtest.h>

namespace qm::imaging {
namespace {

TEST(Image, CreateIsZeroFilledWithPackedRows) {
    auto image = Image::create(3, 2, ColorType::rgb16);
    ASSERT_TRUE(image.ok()) << image.error();
    // 3 pixels × 3 channels × 2 bytes is 18 bytes per row, and two rows make 36.
    EXPECT_EQ(image->row_bytes(), 18u);
    EXPECT_EQ(image->bytes().size(), 36u);
    for (auto b : image->bytes())
        EXPECT_EQ(b, 0);
}

TEST(Image, CreateRefusesSizesThatCannotBeAllocated) {
    auto image = Image::create(4'294'967'295u, 4'294'967'295u, ColorType::rgba16);
    ASSERT_FALSE(image.ok());
    EXPECT_FALSE(image.error().empty());
}

TEST(Image, CheckedBytesDetectsOverflow) {
    // 12,000 × 12,000 × 4 bytes is 576,000,000.
    EXPECT_EQ(checked_image_bytes(12'000, 12'000, ColorType::rgba8), 576'000'000u);
    // 2^40 × 2^40 × 4 exceeds 64 bits, so no value is returned.
    EXPECT_FALSE(checked_image_bytes(1ull << 40, 1ull << 40, ColorType::rgba8).has_value());
}

} // namespace
} // namespace qm::imaging
