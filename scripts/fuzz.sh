#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, with clang) and runs each of them for a
# set time, one after another:
#
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 60; without TARGETs every target runs. Each
# target starts from its seeds (tests/fixtures/fuzz-seeds/<target>, the image
# fixtures for the decoders) and its kept findings
# (tests/fixtures/fuzz-regressions/<target>), and grows a working corpus in
# the build folder that later runs go on from. A finding stops its target and
# is saved in <build>/artifacts/<target>/; the script then ends with status 1
# after running the other targets. Statistics of each run end up in
# <build>/logs/<target>.log.
#
# A target also counts as failed while its artifacts/ folder holds anything:
# move a finding into tests/fixtures/fuzz-regressions/<target>/ once it is
# fixed, and clear the folder.
#
# Environment: QM_FUZZ_BUILD_DIR (default build-fuzz), QM_FUZZ_RSS_MB (memory
# ceiling of one target, default 2048), QM_FUZZ_FORK (N worker processes per
# target that go on after a finding, for long runs; default: one process that
# stops at the first finding).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build_dir=${QM_FUZZ_BUILD_DIR:-build-fuzz}
rss_mb=${QM_FUZZ_RSS_MB:-2048}
root=$PWD

build_log=$(mktemp)
probe=$(mktemp -d)
trap 'rm -rf "$build_log" "$probe"' EXIT

# The targets need clang and its libFuzzer runtime, which Debian ships as
# libclang-rt-<clang's major version>-dev (scripts/setup.sh installs it where
# the release has it). Without them the run is skipped, and says so.
if ! command -v clang++ >/dev/null; then
    echo "fuzz: SKIPPED: clang is not installed; the fuzz targets did not run" >&2
    exit 0
fi
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
    >"$probe/log" 2>&1; then
    major=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1)
    echo "fuzz: SKIPPED: clang $major cannot link libFuzzer (is libclang-rt-$major-dev in this" \
        "release?); the fuzz targets did not run" >&2
    sed 's/^/  /' "$probe/log" | head -n 5 >&2
    exit 0
fi
if ! { [[ -f "$build_dir/build.ninja" ]] ||
       CC=clang CXX=clang++ cmake -S fuzz -B "$build_dir" -G Ninja; } >"$build_log" 2>&1 ||
   ! cmake --build "$build_dir" --parallel "$(nproc)" >>"$build_log" 2>&1; then
    cat "$build_log" >&2
    echo "fuzz: the targets do not build" >&2
    exit 1
fi

if [[ $# -gt 0 ]]; then
    targets=("$@")
else
    mapfile -t targets < <(sed -e 's/^fuzz_//' -e '/^$/d' "$build_dir/fuzz_targets.txt")
fi

# The image fixtures named by format, as seeds for each decoder.
seed_dirs_for() {
    local target=$1 dir
    case $target in
    decode_png | decode_jpeg | decode_webp | decode_image)
        local pattern
        case $target in
        decode_png) pattern='*.png' ;;
        decode_jpeg) pattern='*.jpg' ;;
        decode_webp) pattern='*.webp' ;;
        *) pattern='*' ;;
        esac
        dir="$build_dir/seeds/$target"
        mkdir -p "$dir"
        find "$root/tests/fixtures/imaging" -maxdepth 1 -type f -name "$pattern" \
            -exec cp -f {} "$dir/" \;
        echo "$dir"
        ;;
    *)
        echo "$root/tests/fixtures/fuzz-seeds/$target"
        ;;
    esac
    dir="$root/tests/fixtures/fuzz-regressions/$target"
    if [[ -d $dir ]]; then echo "$dir"; fi
}

failed=()
for target in "${targets[@]}"; do
    binary="$build_dir/fuzz_$target"
    if [[ ! -x $binary ]]; then
        echo "fuzz: no target $target" >&2
        failed+=("$target")
        continue
    fi
    corpus="$build_dir/corpus/$target"
    artifacts="$build_dir/artifacts/$target"
    log="$build_dir/logs/$target.log"
    mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
    mapfile -t seeds < <(seed_dirs_for "$target")

    options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb="$rss_mb"
             -artifact_prefix="$artifacts/" -print_final_stats=1)
    case $target in
    decode_*) options+=(-max_len=32768) ;;
    *) options+=(-max_len=4096) ;;
    esac
    if [[ -f fuzz/dicts/$target.dict ]]; then options+=(-dict="fuzz/dicts/$target.dict"); fi
    if [[ -n ${QM_FUZZ_FORK:-} ]]; then
        # Worker processes that outlive their crashes: a long run keeps going
        # and collects every finding in artifacts/.
        options+=(-fork="$QM_FUZZ_FORK" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
    fi

    echo "fuzz: $target for ${seconds}s"
    status=0
    "$binary" "${options[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
    # libFuzzer's closing statistics: executions and peak memory.
    # (With QM_FUZZ_FORK the last progress line carries the counts.)
    { grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done )' "$log" ||
        grep -E '^#[0-9]+: cov' "$log" | tail -n 1; } | sed "s/^/  /" || true
    # libFuzzer keeps every input that took over 10 s as slow-unit-*. On a
    # loaded machine that is mostly the load (a niced fuzzer waits for the
    # CPU); the hang detector is -timeout. They are moved aside and timed
    # again on their own, and only count if they are still slow then (or
    # fail).
    slow_dir="$build_dir/slow-units/$target"
    while IFS= read -r -d '' unit; do
        mkdir -p "$slow_dir"
        mv -f "$unit" "$slow_dir/"
        unit="$slow_dir/$(basename "$unit")"
        start=$(date +%s%N)
        unit_status=0
        "$binary" -timeout=20 -rss_limit_mb="$rss_mb" "$unit" >/dev/null 2>&1 || unit_status=$?
        ms=$((($(date +%s%N) - start) / 1000000))
        echo "  slow unit $(basename "$unit"): ${ms} ms when run alone (status $unit_status)"
        if ((ms > 10000 || unit_status != 0)); then
            cp -f "$unit" "$artifacts/"
        fi
    done < <(find "$artifacts" -maxdepth 1 -type f -name 'slow-unit-*' -print0)
    # A finding counts until it has been dealt with (kept as a regression
    # fixture, fixed) and removed from artifacts/.
    if [[ -n $(find "$artifacts" -type f -print -quit) ]]; then status=${status/#0/1}; fi
    if [[ $status -ne 0 ]]; then
        echo "fuzz: $target FAILED (status $status), see $log and $artifacts/" >&2
        grep -E -m 5 'ERROR|fuzz check failed|SUMMARY|Test unit written' "$log" >&2 || true
        failed+=("$target")
    fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
    echo "fuzz: findings in ${failed[*]}" >&2
    exit 1
fi
echo "fuzz: ${#targets[@]} targets, nothing found"
