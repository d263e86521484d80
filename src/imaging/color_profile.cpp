// Little CMS 2 behind color_profile.hpp. Each call has its own lcms context,
// so nothing is shared between threads or jobs; one transform is built per
// image (without lcms's one-pixel cache, so that every core can run it on
// its own band of rows).
#include "imaging/color_profile.hpp"

#include "common/parallel.hpp"

#include <cmath>
#include <lcms2.h>
#include <memory>

namespace qm::imaging {

namespace {

struct ContextDeleter {
    void operator()(_cmsContext_struct* ctx) const noexcept { cmsDeleteContext(ctx); }
};
struct ProfileDeleter {
    void operator()(void* profile) const noexcept { cmsCloseProfile(profile); }
};
struct TransformDeleter {
    void operator()(void* transform) const noexcept { cmsDeleteTransform(transform); }
};
struct ToneCurveDeleter {
    void operator()(cmsToneCurve* curve) const noexcept { cmsFreeToneCurve(curve); }
};
using ContextPtr = std::unique_ptr<_cmsContext_struct, ContextDeleter>;
using ProfilePtr = std::unique_ptr<void, ProfileDeleter>;
using TransformPtr = std::unique_ptr<void, TransformDeleter>;
using ToneCurvePtr = std::unique_ptr<cmsToneCurve, ToneCurveDeleter>;

constexpr cmsUInt32Number intent = INTENT_PERCEPTUAL;
// Colorants are stored as s15.16 numbers adapted to D50; sRGB profiles from
// different makers differ in the fourth decimal. Curves as 1024-entry tables
// or parametric ones agree to well under half a level.
constexpr double colorant_tolerance = 0.002;
constexpr double curve_tolerance = 0.001;
// Pixels per band handed to one core.
constexpr std::size_t band_pixels = 1u << 18;

// An lcms context whose errors go nowhere (the default handler is silent, but
// a context of our own also keeps any plug-in or handler state per call).
ContextPtr new_context() {
    return ContextPtr{cmsCreateContext(nullptr, nullptr)};
}

ProfilePtr open_profile(cmsContext ctx, std::span<const std::uint8_t> icc) {
    if (icc.empty() || icc.size() > UINT32_MAX)
        return nullptr;
    return ProfilePtr{
        cmsOpenProfileFromMemTHR(ctx, icc.data(), static_cast<cmsUInt32Number>(icc.size()))};
}

ToneCurvePtr srgb_curve(cmsContext ctx) {
    // IEC 61966-2.1: Y = ((X + 0.055) / 1.055)^2.4 above 0.04045, X / 12.92 below.
    const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    return ToneCurvePtr{cmsBuildParametricToneCurve(ctx, 4, params)};
}

bool curve_is_srgb(const cmsToneCurve* curve, const cmsToneCurve* srgb) {
    if (curve == nullptr)
        return false;
    for (int i = 0; i <= 255; ++i) {
        const auto x = static_cast<cmsFloat32Number>(i / 255.0);
        const double difference =
            static_cast<double>(cmsEvalToneCurveFloat(curve, x) - cmsEvalToneCurveFloat(srgb, x));
        if (std::fabs(difference) > curve_tolerance)
            return false;
    }
    return true;
}

bool colorant_is(cmsHPROFILE profile, cmsTagSignature tag, cmsHPROFILE reference) {
    const auto* have = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, tag));
    const auto* want = static_cast<const cmsCIEXYZ*>(cmsReadTag(reference, tag));
    return have && want && std::fabs(have->X - want->X) <= colorant_tolerance &&
           std::fabs(have->Y - want->Y) <= colorant_tolerance &&
           std::fabs(have->Z - want->Z) <= colorant_tolerance;
}

// The profile's colour space as a number: a hostile header can hold any
// value, and one outside lcms's enumeration must not be held in its enum type.
std::uint32_t colour_space(cmsHPROFILE profile) {
    return static_cast<std::uint32_t>(cmsGetColorSpace(profile));
}

constexpr std::uint32_t rgb_space = cmsSigRgbData;
constexpr std::uint32_t grey_space = cmsSigGrayData;
constexpr std::uint32_t cmyk_space = cmsSigCmykData;

bool profile_is_srgb(cmsContext ctx, cmsHPROFILE profile) {
    const ToneCurvePtr curve = srgb_curve(ctx);
    if (!curve)
        return false;
    const std::uint32_t space = colour_space(profile);
    if (space == grey_space)
        return curve_is_srgb(
            static_cast<const cmsToneCurve*>(cmsReadTag(profile, cmsSigGrayTRCTag)), curve.get());
    if (space != rgb_space || !cmsIsMatrixShaper(profile))
        return false;
    const ProfilePtr srgb{cmsCreate_sRGBProfileTHR(ctx)};
    if (!srgb)
        return false;
    for (const cmsTagSignature tag :
         {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag})
        if (!colorant_is(profile, tag, srgb.get()))
            return false;
    for (const cmsTagSignature tag : {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag})
        if (!curve_is_srgb(static_cast<const cmsToneCurve*>(cmsReadTag(profile, tag)), curve.get()))
            return false;
    return true;
}

cmsUInt32Number lcms_format(ColorType type) {
    switch (type) {
    case ColorType::grey8:
        return TYPE_GRAY_8;
    case ColorType::grey_alpha8:
        return TYPE_GRAYA_8;
    case ColorType::rgb8:
        return TYPE_RGB_8;
    case ColorType::rgba8:
        return TYPE_RGBA_8;
    case ColorType::grey16:
        return TYPE_GRAY_16;
    case ColorType::grey_alpha16:
        return TYPE_GRAYA_16;
    case ColorType::rgb16:
        return TYPE_RGB_16;
    case ColorType::rgba16:
        return TYPE_RGBA_16;
    }
    return 0;
}

bool is_grey(ColorType type) {
    return channel_count(type) <= 2;
}

// Runs the transform over `pixels` pixels from `in` to `out` (which may be
// the same buffer: lcms converts in place when both formats have the same
// size), in bands on every core.
void run_in_bands(cmsHTRANSFORM transform, const std::uint8_t* in, std::size_t in_bpp,
                  std::uint8_t* out, std::size_t out_bpp, std::size_t pixels) {
    const std::size_t bands = (pixels + band_pixels - 1) / band_pixels;
    parallel_for(bands, [&](std::size_t band) {
        const std::size_t first = band * band_pixels;
        const std::size_t count = std::min(band_pixels, pixels - first);
        cmsDoTransform(transform, in + first * in_bpp, out + first * out_bpp,
                       static_cast<cmsUInt32Number>(count));
    });
}

} // namespace

bool describes_srgb(std::span<const std::uint8_t> icc_profile) {
    if (icc_profile.empty())
        return true;
    const ContextPtr ctx = new_context();
    if (!ctx)
        return true;
    const ProfilePtr profile = open_profile(ctx.get(), icc_profile);
    return !profile || profile_is_srgb(ctx.get(), profile.get());
}

Result<void> convert_to_srgb(Image& image, std::span<const std::uint8_t> icc_profile) {
    if (icc_profile.empty() || image.empty())
        return {};
    const ContextPtr ctx = new_context();
    if (!ctx)
        return make_error("Colour conversion failed: out of memory");
    const ProfilePtr source = open_profile(ctx.get(), icc_profile);
    if (!source)
        return {}; // unreadable: shown, and kept, as sRGB
    const ColorType type = image.color_type();
    const std::uint32_t wanted = is_grey(type) ? grey_space : rgb_space;
    if (colour_space(source.get()) != wanted || profile_is_srgb(ctx.get(), source.get()))
        return {};

    ProfilePtr target;
    if (is_grey(type)) {
        const ToneCurvePtr curve = srgb_curve(ctx.get());
        if (curve)
            target.reset(cmsCreateGrayProfileTHR(ctx.get(), cmsD50_xyY(), curve.get()));
    } else {
        target.reset(cmsCreate_sRGBProfileTHR(ctx.get()));
    }
    if (!target)
        return make_error("Colour conversion failed: out of memory");

    const cmsUInt32Number format = lcms_format(type);
    // At 8 bits lcms folds a matrix-and-curve pair into tables exact to the
    // level. At 16 bits it would resample the whole conversion into a 3-D
    // table, whose interpolation near the clipped gamut edges is off by up to
    // 4 % of the range; evaluating the curves and matrix for every pixel keeps
    // the precision that makes 16 bits worth having.
    const cmsUInt32Number precision = bytes_per_sample(type) == 2 ? cmsFLAGS_NOOPTIMIZE : 0;
    const TransformPtr transform{
        cmsCreateTransformTHR(ctx.get(), source.get(), format, target.get(), format, intent,
                              cmsFLAGS_NOCACHE | cmsFLAGS_COPY_ALPHA | precision)};
    if (!transform)
        return {}; // a profile lcms reads but cannot convert from (an abstract or link profile)
    const std::size_t bpp = bytes_per_pixel(type);
    run_in_bands(transform.get(), image.bytes().data(), bpp, image.bytes().data(), bpp,
                 std::size_t{image.width()} * image.height());
    return {};
}

bool convert_inverted_cmyk_to_srgb(const std::uint8_t* cmyk, Image& rgb,
                                   std::span<const std::uint8_t> icc_profile) {
    if (rgb.color_type() != ColorType::rgb8)
        return false;
    const ContextPtr ctx = new_context();
    if (!ctx)
        return false;
    const ProfilePtr source = open_profile(ctx.get(), icc_profile);
    if (!source || colour_space(source.get()) != cmyk_space)
        return false;
    const ProfilePtr target{cmsCreate_sRGBProfileTHR(ctx.get())};
    if (!target)
        return false;
    const TransformPtr transform{cmsCreateTransformTHR(ctx.get(), source.get(), TYPE_CMYK_8_REV,
                                                       target.get(), TYPE_RGB_8, intent,
                                                       cmsFLAGS_NOCACHE)};
    if (!transform)
        return false;
    run_in_bands(transform.get(), cmyk, 4, rgb.bytes().data(), 3,
                 std::size_t{rgb.width()} * rgb.height());
    return true;
}

} // namespace qm::imaging
