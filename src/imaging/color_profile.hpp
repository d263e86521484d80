// Embedded ICC profiles to sRGB, over Little CMS 2. Our output files carry no
// profile, so their pixels must be sRGB: a photo in Display P3 or Adobe RGB
// is converted, one without a profile or with an sRGB one is left exactly as
// it is. Any thread; the conversions use every core.
//
// Rendering intent: perceptual. For the matrix-and-curve profiles that
// nearly all photos carry (Display P3, Adobe RGB, ProPhoto) Little CMS has
// no perceptual table and the result is that of relative colorimetric: the
// colours sRGB can show come out exact, the others are clipped channel by
// channel. For table-based profiles (CMYK print profiles, some camera
// profiles) perceptual applies the gamut mapping the profile's author made
// for photographs instead of clipping, which keeps detail in saturated
// areas; that is what a photo is converted for.
#pragma once

#include "common/result.hpp"
#include "imaging/image.hpp"

#include <cstdint>
#include <span>

namespace qm::imaging {

// True when pixels tagged with this profile are shown as sRGB without any
// conversion: no profile, a profile Little CMS cannot read, or one whose
// colorants and tone curves are those of sRGB (for a grey profile: the sRGB
// tone curve), as written by cameras, phones and editors alike.
bool describes_srgb(std::span<const std::uint8_t> icc_profile);

// Converts the image in place from the profile's colours to sRGB: RGB types
// through an RGB profile, grey types through a grey profile (they stay grey:
// sRGB's grey is its tone curve). 16-bit samples are converted at 16 bits;
// alpha is kept as it is. Nothing changes when describes_srgb() holds or the
// profile's colour space is not the image's (a grey profile on an RGB image),
// as a viewer would then ignore it too. Fails only when memory runs out.
Result<void> convert_to_srgb(Image& image, std::span<const std::uint8_t> icc_profile);

// CMYK pixels stored inverted (255 = no ink, as Adobe writes CMYK JPEGs),
// 4 bytes a pixel, converted through a CMYK profile into `rgb`, an rgb8 image
// of the same size. False, with `rgb` untouched, when the profile is not a
// usable CMYK profile; the caller then uses its own approximation.
bool convert_inverted_cmyk_to_srgb(const std::uint8_t* cmyk, Image& rgb,
                                   std::span<const std::uint8_t> icc_profile);

} // namespace qm::imaging
