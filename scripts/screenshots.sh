#!/usr/bin/env bash
# Writes PNG screenshots of the page's main states as the real window shows
# them (the application's page, bridge and CPU engine on a private Xvfb
# display): the language overlay, the empty main screen, an image previewed,
# a run in progress, a single result in the comparison view (saved), a batch
# list after a run with a failed item, the error line and the English page;
# the result, batch and English states also at the window's minimum size.
#
#   bash scripts/screenshots.sh [out-dir]      (default: <build>/screenshots)
#
# Builds the screenshot program in the build folder (QM_BUILD_DIR, default
# build). Needs the packages of scripts/setup.sh (Xvfb and the emoji font).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${QM_BUILD_DIR:-build}
out_dir=${1:-$build_dir/screenshots}
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "screenshots: Xvfb is not installed; run bash scripts/setup.sh first" >&2
    exit 2
fi
# The program is part of the tests, which a build folder made by run.sh leaves out.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=ON >/dev/null
cmake --build "$build_dir" --target qm_page_screenshots --parallel "$(nproc)"
exec "$build_dir/tests/e2e/qm_page_screenshots" "$out_dir"
