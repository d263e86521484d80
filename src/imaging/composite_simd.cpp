// The SIMD twin of the per-pixel source-over blend, compiled once per Highway
// target and chosen at run time: one pixel per lane, the same single-precision
// operations in the same order as blend_span_scalar (true divisions, no fused
// multiply-add), and the rule's shortcuts (top alpha 0 or 255, result alpha 0)
// applied per lane by selection, so the bytes equal the scalar ones.
#include "imaging/composite_internal.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imaging/composite_simd.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace qm::imaging::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DU = hn::RebindToUnsigned<DF>;
using DI = hn::RebindToSigned<DF>;
using VF = hn::Vec<DF>;
using VU = hn::Vec<DU>;

// Channel `shift / 8` of each RGBA8 pixel (one pixel per 32-bit lane, little
// endian), as a float.
template <int kShift> HWY_INLINE VF channel(VU pixels) {
    const DF df;
    const DI di;
    const DU du;
    const VU byte = hn::And(hn::ShiftRight<kShift>(pixels), hn::Set(du, 0xFFu));
    return hn::ConvertTo(df, hn::BitCast(di, byte));
}

// 255 · value truncated toward zero, held within 0..255 (a NaN, which only
// discarded lanes can produce, gives 0).
HWY_INLINE VU to_channel(VF value) {
    const DF df;
    const DI di;
    const VF scaled = hn::Mul(hn::Set(df, 255.0f), value);
    VF held = hn::IfThenElse(hn::Gt(scaled, hn::Zero(df)), scaled, hn::Zero(df));
    held = hn::IfThenElse(hn::Ge(held, hn::Set(df, 255.0f)), hn::Set(df, 255.0f), held);
    return hn::BitCast(DU(), hn::ConvertTo(di, held));
}

void blend_span_target(std::uint8_t* canvas, const std::uint8_t* top, std::size_t pixels) {
    const DF df;
    const DU du;
    const std::size_t lanes = hn::Lanes(df);
    const VF scale = hn::Set(df, 255.0f);
    const VF one = hn::Set(df, 1.0f);
    std::size_t i = 0;
    for (; i + lanes <= pixels; i += lanes) {
        const VU c_px = hn::LoadU(du, reinterpret_cast<const std::uint32_t*>(canvas + i * 4));
        const VU t_px = hn::LoadU(du, reinterpret_cast<const std::uint32_t*>(top + i * 4));

        const VF at = hn::Div(channel<24>(t_px), scale);
        const VF ac = hn::Div(channel<24>(c_px), scale);
        const VF a = hn::Sub(hn::Add(ac, at), hn::Mul(ac, at));
        const VF keep = hn::Sub(one, at);

        auto colour = [&](VF ct, VF cc) {
            const VF premultiplied = hn::Add(hn::Mul(hn::Div(ct, scale), at),
                                             hn::Mul(hn::Mul(hn::Div(cc, scale), ac), keep));
            return to_channel(hn::Div(premultiplied, a));
        };
        const VU r = colour(channel<0>(t_px), channel<0>(c_px));
        const VU g = colour(channel<8>(t_px), channel<8>(c_px));
        const VU b = colour(channel<16>(t_px), channel<16>(c_px));
        const VU alpha = to_channel(a);
        const VU blended = hn::Or(hn::Or(r, hn::ShiftLeft<8>(g)),
                                  hn::Or(hn::ShiftLeft<16>(b), hn::ShiftLeft<24>(alpha)));

        const VU top_alpha = hn::ShiftRight<24>(t_px);
        const auto opaque = hn::Eq(top_alpha, hn::Set(du, 255u));
        const auto unchanged =
            hn::Or(hn::Eq(top_alpha, hn::Zero(du)), hn::RebindMask(du, hn::Eq(a, hn::Zero(df))));
        VU result = hn::IfThenElse(opaque, t_px, blended);
        result = hn::IfThenElse(unchanged, c_px, result);
        hn::StoreU(result, du, reinterpret_cast<std::uint32_t*>(canvas + i * 4));
    }
    if (i < pixels)
        blend_span_scalar(canvas + i * 4, top + i * 4, pixels - i);
}

} // namespace HWY_NAMESPACE
} // namespace qm::imaging::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qm::imaging::detail {

HWY_EXPORT(blend_span_target);

void blend_span_simd(std::uint8_t* canvas, const std::uint8_t* top, std::size_t pixels) {
    HWY_DYNAMIC_DISPATCH(blend_span_target)(canvas, top, pixels);
}

} // namespace qm::imaging::detail
#endif
