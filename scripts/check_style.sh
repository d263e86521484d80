#!/usr/bin/env bash
# The format and lint check:
#
#   bash scripts/check_style.sh [BUILD_DIR]     (default: $QM_BUILD_DIR or build)
#
#   1. clang-format --dry-run --Werror over every C and C++ file git tracks in
#      src/, tests/, bench/ and fuzz/, with the style of .clang-format;
#   2. clang-tidy with the checks of .clang-tidy (each with its reason) over
#      every source file in src/, compiled as the build compiles it
#      (BUILD_DIR/compile_commands.json, so configure first), two files at a
#      time or QM_STYLE_JOBS.
#
# Ends with status 1 and the offending places when either finds something;
# `clang-format -i <file>` reformats a file. The tree is formatted with
# clang-format 14 (Debian 12); another major version breaks lines a little
# differently, so there the format step says it is SKIPPED and why, and only
# clang-tidy runs.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-${QM_BUILD_DIR:-build}}
jobs=${QM_STYLE_JOBS:-2}
format_major=14

# The versioned name first (scripts/setup.sh installs the release's own),
# then the plain one.
find_tool() {
    local name=$1 major
    major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1)
    for candidate in "$name-$format_major" ${major:+"$name-$major"} "$name"; do
        if command -v "$candidate" >/dev/null 2>&1; then
            echo "$candidate"
            return 0
        fi
    done
    echo "check_style: $name not found: install $name (bash scripts/setup.sh)" >&2
    return 1
}
clang_format=$(find_tool clang-format)
clang_tidy=$(find_tool clang-tidy)

status=0
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

mapfile -t sources < <(git ls-files -- 'src/*' 'tests/*' 'bench/*' 'fuzz/*' |
    grep -E '\.(c|h|cc|cpp|hpp|inc)$')
version=$("$clang_format" --version | sed -n 's/.*version \([0-9]*\).*/\1/p' | head -n1)
if [[ $version != "$format_major" ]]; then
    echo "check_style: format check SKIPPED: $clang_format is version $version;" \
        "the tree is formatted with clang-format $format_major" >&2
else
    started=$SECONDS
    if ! printf '%s\0' "${sources[@]}" |
        xargs -0 -n 16 -P "$jobs" "$clang_format" --dry-run --Werror 2>"$logs/format"; then
        sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' "$logs/format" | sort -u |
            sed 's/^/check_style: not formatted: /' >&2
        grep -v 'code should be clang-formatted' "$logs/format" | grep -E '^[^ ].*: error:' >&2 || true
        echo "check_style: reformat with: $clang_format -i <file>" >&2
        status=1
    fi
    echo "check_style: clang-format: ${#sources[@]} files in $((SECONDS - started)) s"
fi

if [[ ! -f $build_dir/compile_commands.json ]]; then
    echo "check_style: $build_dir/compile_commands.json is missing: configure the build first" \
        "(cmake -S . -B $build_dir -G Ninja)" >&2
    exit 1
fi
mapfile -t tidy_sources < <(git ls-files -- 'src/*.cpp')
started=$SECONDS
if ! printf '%s\0' "${tidy_sources[@]}" |
    xargs -0 -n 2 -P "$jobs" "$clang_tidy" -p "$build_dir" --quiet >"$logs/tidy" 2>&1; then
    grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Use -system-headers' \
        "$logs/tidy" >&2 || true
    status=1
fi
echo "check_style: clang-tidy: ${#tidy_sources[@]} files in $((SECONDS - started)) s"
exit "$status"
