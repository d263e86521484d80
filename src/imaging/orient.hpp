// Turning stored pixels upright by their EXIF orientation. Any thread.
#pragma once

#include "common/result.hpp"
#include "imaging/exif_orientation.hpp"
#include "imaging/image.hpp"

namespace qm::imaging {

// The image as it is to be shown, any colour type. Mirrors and the half turn
// are done in place; the four values that swap the sides (5 to 8) need a
// second image of the same size, the first is freed as soon as it is copied.
// Fails (with the allocator's text) only when that second image cannot be had.
Result<Image> orient_upright(Image image, Orientation orientation);

} // namespace qm::imaging
