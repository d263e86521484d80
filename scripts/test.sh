#!/usr/bin/env bash
# Installs what the project needs, builds it and runs the whole test suite:
# the normal build and the format and lint check, then the unit and
# integration tests under the sanitizers, then a short run of every fuzz
# target, then the check on Debian 13 in a chroot.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build_dir=${QM_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build_dir" --parallel "$(nproc)"
QM_REQUIRE_NEURAL_ENGINE=1 ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600

# The format and lint check: clang-format over src/, tests/, bench/ and fuzz/,
# clang-tidy over src/ as this build compiles it (scripts/check_style.sh).
QM_STYLE_JOBS="$(nproc)" bash scripts/check_style.sh "$build_dir"

# The unit and integration tests once more, built with AddressSanitizer,
# UndefinedBehaviorSanitizer and LeakSanitizer. Only the test programs and the
# engine they start are built. The window's tests (labels shell, e2e) stay
# out: WebKitGTK and its helper processes are not built for sanitizers, and
# their own leaks and reports would drown ours. Any report, in a test or in
# an engine process a test started, fails the run: it aborts the process
# (UBSan's on its standard error), and AddressSanitizer's and
# LeakSanitizer's are also written to ${asan_dir}/sanitizer-reports/, which
# must stay empty.
asan_dir="${build_dir}-asan"
sanitizers_link() { # the compiler has the sanitizers' runtimes
    local probe status
    probe=$(mktemp -d)
    printf 'int main() { return 0; }\n' >"$probe/probe.cpp"
    c++ -fsanitize=address,undefined "$probe/probe.cpp" -o "$probe/probe" >"$probe/log" 2>&1
    status=$?
    ((status == 0)) || sed 's/^/  /' "$probe/log" | head -n 5 >&2
    rm -rf "$probe"
    return "$status"
}
run_sanitizer_suite() {
    cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g1 \
        -DQM_SANITIZE=ON -DQM_BUILD_BENCH=OFF
    local asan_targets=(quillmere-engine common_tests imaging_tests platform_tests upscaler_tests main_tests
                        integration_tests)
    cmake --build "$asan_dir" --parallel "$(nproc)" --target "${asan_targets[@]}"
    local reports="$PWD/$asan_dir/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    # allocator_may_return_null: an allocation too large for the machine throws
    # std::bad_alloc as it does without the sanitizer (the engine turns that into
    # an error text), instead of ending the process.
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1" \
        ctest --test-dir "$asan_dir" --output-on-failure --parallel "$(nproc)" --timeout 900 \
            -L '^(common|imaging|platform|upscaler|main|integration)$'
    if [[ -n $(find "$reports" -type f -print -quit) ]]; then
        echo "test: sanitizer reports in $reports:" >&2
        cat "$reports"/* >&2
        exit 1
    fi
}
if sanitizers_link; then
    run_sanitizer_suite
else
    echo "test: SKIPPED: the compiler cannot link AddressSanitizer and UBSan on this" \
        "release; the sanitizer run did not happen" >&2
fi

# A short run of every fuzz target (clang, libFuzzer), going on from the
# corpus earlier runs left in ${build_dir}-fuzz. A finding fails the suite.
QM_FUZZ_BUILD_DIR="${build_dir}-fuzz" bash scripts/fuzz.sh "${QM_FUZZ_SECONDS:-20}"

# The project on Debian 13 in a chroot: the README's set-up, the build, the
# engine on a real picture, the window's painted page and the Debian package
# (scripts/debian13_check.sh). Skipped, with a line that says so, where no
# chroot can be made (not root, or no archive with the release).
bash scripts/debian13_check.sh
