// Image buffers: copies and moves, the uninitialised allocation, and passing
// a large buffer on to the next image (a taken-over buffer still reads as
// zero through create(), only images of a fitting size take it over, and
// release_recycled_image_memory() ends it).
#include "imaging/image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace qm::imaging {
namespace {

// 48 MiB of RGBA: above the recycling threshold.
constexpr std::uint32_t big_side = 3584;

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
    EXPECT_EQ(image->bytes().size(), 7u * 5u * 4u);
    EXPECT_EQ(image->row(4) + image->row_bytes(), image->bytes().data() + image->bytes().size());
    auto refused = Image::create_uninitialized(4'294'967'295u, 4'294'967'295u, ColorType::rgba16);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Image dimensions are too large");
}

TEST(ImageMemory, ARecycledBufferIsTakenOverAndStillZeroFilledByCreate) {
    release_recycled_image_memory();
    const std::uint8_t* first_data = nullptr;
    {
        auto first = Image::create_uninitialized(big_side, big_side, ColorType::rgba8);
        ASSERT_TRUE(first.ok()) << first.error();
        std::memset(first->bytes().data(), 0xff, first->bytes().size());
        first_data = first->bytes().data();
        recycle_image_memory(std::move(*first));
        EXPECT_TRUE(first->empty());
        EXPECT_EQ(first->bytes().size(), 0u);
    }
    // RGB of the same side needs three quarters of it: taken over, and
    // create() clears what the last owner left.
    auto second = Image::create(big_side, big_side, ColorType::rgb8);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->bytes().data(), first_data);
    EXPECT_TRUE(std::all_of(second->bytes().begin(), second->bytes().end(),
                            [](std::uint8_t b) { return b == 0; }));
    release_recycled_image_memory();
}

TEST(ImageMemory, OnlyImagesOfAFittingSizeTakeTheRecycledBuffer) {
    release_recycled_image_memory();
    const std::uint8_t* kept = nullptr;
    {
        auto big = Image::create_uninitialized(big_side, big_side, ColorType::rgba8);
        ASSERT_TRUE(big.ok());
        kept = big->bytes().data();
        recycle_image_memory(std::move(*big));
    }
    // Less than half of it: a fresh buffer, the kept one stays kept.
    auto small = Image::create_uninitialized(big_side, big_side / 4, ColorType::rgba8);
    ASSERT_TRUE(small.ok());
    EXPECT_NE(small->bytes().data(), kept);
    // More than it holds: fresh as well.
    auto larger = Image::create_uninitialized(big_side, big_side + 64, ColorType::rgba8);
    ASSERT_TRUE(larger.ok());
    EXPECT_NE(larger->bytes().data(), kept);
    // Exactly its size: taken over.
    auto same = Image::create_uninitialized(big_side, big_side, ColorType::rgba8);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->bytes().data(), kept);
    release_recycled_image_memory();
}

TEST(ImageMemory, ATakenOverBufferIsUsableToItsLastByteAfterTrimming) {
    release_recycled_image_memory();
    {
        auto big = Image::create_uninitialized(big_side, big_side, ColorType::rgba8);
        ASSERT_TRUE(big.ok());
        std::memset(big->bytes().data(), 0x5a, big->bytes().size());
        recycle_image_memory(std::move(*big));
    }
    // Half the rows: the unused tail is handed back to the system; the image
    // itself keeps all its bytes.
    auto half = Image::create(big_side, big_side / 2 + 1, ColorType::rgba8);
    ASSERT_TRUE(half.ok());
    EXPECT_TRUE(std::all_of(half->bytes().begin(), half->bytes().end(),
                            [](std::uint8_t b) { return b == 0; }));
    std::memset(half->bytes().data(), 0x33, half->bytes().size());
    EXPECT_EQ(half->bytes().back(), 0x33);
    release_recycled_image_memory();
}

TEST(ImageMemory, AReleasedBufferIsNotHandedOutAgain) {
    release_recycled_image_memory();
    {
        auto big = Image::create_uninitialized(big_side, big_side, ColorType::rgba8);
        ASSERT_TRUE(big.ok());
        std::memset(big->bytes().data(), 0x5a, big->bytes().size());
        recycle_image_memory(std::move(*big));
    }
    release_recycled_image_memory();
    // Had it still been kept, this image would be taken over and show 0x5a.
    auto next = Image::create_uninitialized(big_side, big_side, ColorType::rgba8);
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(std::all_of(next->bytes().begin(), next->bytes().end(),
                             [](std::uint8_t b) { return b == 0x5a; }));
}

} // namespace
} // namespace qm::imaging
