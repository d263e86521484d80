#!/usr/bin/env bash
# Checks the front-end page in headless Chromium with a stand-in script bridge
# and writes screenshots of its main states (default folder: build-page/shots).
# Needs Node.js and Debian's `chromium` package; the emoji in the screenshots
# need an emoji font (fonts-noto-color-emoji). Extra arguments go to the
# checks, e.g. --only batch.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v chromium >/dev/null 2>&1; then
    echo "check_page: chromium is not installed (apt-get install chromium)" >&2
    exit 2
fi
exec node tests/page/page_checks.mjs --shots "${QM_PAGE_SHOTS:-build-page/shots}" "$@"
