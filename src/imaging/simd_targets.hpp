// The Highway targets that this layer's SIMD kernels (resamplers,
// compositing) are compiled for, and a switch for tests that run every kernel
// on each of them in turn.
#pragma once

#include <cstdint>
#include <vector>

namespace qm::imaging::detail {

// Compiled targets this CPU can run, as HWY_* bits, best first.
std::vector<std::int64_t> simd_targets();
const char* simd_target_name(std::int64_t target);

// Restricts run-time dispatch to `target` (0 = back to the best one). Tests
// only: it changes process-wide Highway state, so no other thread may be
// running a kernel meanwhile.
void set_simd_target_for_test(std::int64_t target);

} // namespace qm::imaging::detail
