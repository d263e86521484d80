// Target listing and pinning for tests. Every SIMD translation unit of this
// layer is built with the same flags, so they share one set of targets.
#include "imaging/simd_targets.hpp"

#include <hwy/highway.h>
#include <hwy/targets.h>

namespace qm::imaging::detail {

std::vector<std::int64_t> simd_targets() {
    return hwy::SupportedAndGeneratedTargets();
}

const char* simd_target_name(std::int64_t target) {
    return hwy::TargetName(target);
}

void set_simd_target_for_test(std::int64_t target) {
    hwy::SetSupportedTargetsForTest(target);
}

} // namespace qm::imaging::detail
