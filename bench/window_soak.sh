#!/usr/bin/env bash
# The memory of a long session in the real window, with glibc's allocator
# tuned as the application tunes it and left as it is, one after the other
# in the same run: 30 default single-image runs, three batches of 20, idle.
# Prints the total PSS (this process and its WebKit children) after each step
# and checks the targets: after run 30 within 10 % of after run 1, idle at
# most 200 MB.
#
#   bash bench/window_soak.sh            (build folder: QM_BUILD_DIR, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${QM_BUILD_DIR:-build}
cmake --build "$build_dir" --target window_soak >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build_dir/bench/window_soak" >>"$out"
"$build_dir/bench/window_soak" --untuned >>"$out"
python3 - "$out" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.startswith('{')]
steps = []
for r in rows:
    if r['step'] not in steps:
        steps.append(r['step'])
value = {(r['step'], r['tuned']): r['pss_mib'] for r in rows}
print(f"{'step':<16}{'tuned MiB':>12}{'untuned MiB':>14}")
for s in steps:
    t = value.get((s, True)); u = value.get((s, False))
    print(f"{s:<16}{t if t is None else round(t, 1):>12}{u if u is None else round(u, 1):>14}")
ok = True
for tuned in (True, False):
    first = value[('after run 1', tuned)]
    last = value[('after run 30', tuned)]
    idle = value[('idle', tuned)]
    growth = (last - first) / first * 100
    idle_mb = idle * 1.048576
    name = 'tuned' if tuned else 'untuned'
    print(f"{name}: run 30 vs run 1 {growth:+.1f} %, idle {idle_mb:.0f} MB")
    if tuned:
        ok = growth <= 10 and idle_mb <= 200
print('targets met' if ok else 'targets NOT met')
sys.exit(0 if ok else 1)
PY
