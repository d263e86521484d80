// The EXIF orientation tag: how a camera says the stored pixels must be
// turned to be seen upright. Read from the TIFF structure that JPEG APP1,
// PNG eXIf and WebP EXIF carry, by a bounds-checked walk of IFD0 only (the
// tag lives there), so no offset chain is followed and hostile data can
// neither loop nor read past the bytes. Any thread.
#pragma once

#include <cstdint>
#include <span>

namespace qm::imaging {

// The stored pixels as they are to be shown: the EXIF values 1 to 8.
enum class Orientation : std::uint8_t {
    upright = 1,        // as stored
    mirrored = 2,       // flipped left to right
    rotated_180 = 3,    //
    flipped = 4,        // flipped top to bottom
    transposed = 5,     // mirrored along the main diagonal
    rotated_90_cw = 6,  // turn 90° clockwise to view (a phone held upright)
    transversed = 7,    // mirrored along the other diagonal
    rotated_90_ccw = 8, // turn 90° counter-clockwise to view
};

// Whether showing the image swaps its width and height (values 5 to 8).
constexpr bool swaps_sides(Orientation orientation) {
    return static_cast<std::uint8_t>(orientation) >= 5;
}

// The orientation in a TIFF/EXIF block: either the TIFF header ("II*\0" or
// "MM\0*") and what follows, or the same behind the "Exif\0\0" prefix that
// JPEG's APP1 uses (some WebP writers keep it). Anything missing, truncated,
// malformed or out of range reads as upright.
Orientation read_exif_orientation(std::span<const std::uint8_t> exif);

} // namespace qm::imaging
