// What a photo says about how it is to be shown, beside its pixels: the EXIF
// orientation and the embedded ICC profile. Found in JPEG APP1 ("Exif") and
// APP2 ("ICC_PROFILE", reassembled from its numbered pieces), PNG eXIf and
// iCCP (before the image data, as libspng reads them), and WebP EXIF and
// ICCP chunks. Any thread.
#pragma once

#include "imaging/exif_orientation.hpp"
#include "imaging/format.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace qm::imaging {

struct EmbeddedMetadata {
    Orientation orientation = Orientation::upright;
    std::vector<std::uint8_t> icc_profile; // empty: none (the pixels are taken as sRGB)
};

// Never fails: metadata that is missing, truncated, inconsistent (ICC pieces
// missing or twice) or larger than 32 MiB counts as absent. Reads only the
// bytes; no pixel is decoded.
EmbeddedMetadata read_embedded_metadata(ImageFormat format, std::span<const std::uint8_t> bytes);

} // namespace qm::imaging
