// Image buffers: copies and moves, and the uninitialised allocation.
#include "imaging/image.hpp"

#include <gtest/gtest.h>

namespace qm::imaging {
namespace {

// With 5 rgb16 pixels per row (30 bytes), index 7 is a byte inside row 2. Distinct data pointers
// show the copy is deep, the move leaves an empty zero-byte image, and copy assignment overwrites
// an existing image.
TEST(ImageMemory, CopiesAreDeepAndMovesLeaveAnEmptyImage) {
    auto made = Image::create(5, 3, ColorType::rgb16);
    ASSERT_TRUE(made.ok());
    Image original = std::move(*made);
    original.row(2)[7] = 42;
    Image copy = original;
    copy.row(2)[7] = 7;
    EXPECT_EQ(original.row(2)[7], 42);
    EXPECT_NE(copy.bytes().data(), original.bytes().data());

    Image moved = std::move(original);
    EXPECT_EQ(moved.row(2)[7], 42);
    EXPECT_TRUE(original.empty()); // NOLINT(bugprone-use-after-move): the point of the check
    EXPECT_EQ(original.bytes().size(), 0u);

    copy = moved;
    EXPECT_EQ(copy.row(2)[7], 42);
    EXPECT_EQ(copy.color_type(), ColorType::rgb16);
}

TEST(ImageMemory, UninitialisedImagesHaveTheirFullSize) {
    auto image = Image::create_uninitialized(7, 5, ColorType::grey_alpha16);
    ASSERT_TRUE(image.ok()) << image.error();
    // grey_alpha16 has 2 channels of 2 bytes each, so 7 × 5 × 4 = 140 bytes.
    EXPECT_EQ(image->bytes().size(), 7u * 5u * 4u);
    // The last row ends exactly at the buffer's end, so rows are packed with no padding.
    EXPECT_EQ(image->row(4) + image->row_bytes(), image->bytes().data() + image->bytes().size());
    auto refused = Image::create_uninitialized(4'294'967'295u, 4'294'967'295u, ColorType::rgba16);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Image dimensions are too large");
}

} // namespace
} // namespace qm::imaging
