#!/usr/bin/env bash
# Installs what the project needs, builds it (Release) and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build_dir=${QM_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF
cmake --build "$build_dir" --parallel "$(nproc)"
if [[ -x "$build_dir/quillmere-upscaler" ]]; then
    exec "$build_dir/quillmere-upscaler"
fi
echo "The window is not built yet; running the engine's self-check instead."
exec "$build_dir/quillmere-engine" detect_gpu
