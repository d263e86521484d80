#!/usr/bin/env bash
# The memory of a long session in the real window, with glibc's allocator
# tuned as the application tunes it and left as it is, one after the other
# in the same run: 30 default single-image runs, three batches of 20, idle.
# Prints the window's total PSS (this process and its WebKit web and network
# processes; not the private X server, which stands in for the desktop's)
# after each step, each process's share, and checks the targets: after the
# 30 runs and 3 batches within 10 % of after run 1, idle at most 200 MB.
#
# PSS splits shared library pages among every process that maps them, so
# the file-backed part moves with whatever else runs WebKit on the machine;
# the anonymous part (heaps, JavaScript, pictures) does not, and is printed
# beside it.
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
window_processes = {'ui', 'WebKitWebProces', 'WebKitNetworkPr'}
short = {'ui': 'ui', 'WebKitWebProces': 'web', 'WebKitNetworkPr': 'network'}

def window(row, part):
    return sum(p[part] for name, p in row['processes'].items() if name in window_processes)

steps = []
for r in rows:
    if r['step'] not in steps:
        steps.append(r['step'])
by = {(r['step'], r['tuned']): r for r in rows}
for tuned in (True, False):
    print('tuned allocator' if tuned else 'untuned allocator')
    print(f"  {'step':<15}{'PSS MiB':>9}{'anon MiB':>10}   per process PSS (anon) MiB, CPU s")
    for s in steps:
        r = by.get((s, tuned))
        if r is None:
            continue
        parts = '  '.join(f"{short[n]} {p['pss_mib']:.0f} ({p['anon_mib']:.0f}) {p['cpu_s']:.0f}s"
                          for n, p in sorted(r['processes'].items()) if n in window_processes)
        print(f"  {s:<15}{window(r, 'pss_mib'):>9.1f}{window(r, 'anon_mib'):>10.1f}   {parts}")
ok = True
for tuned in (True, False):
    first = window(by[('after run 1', tuned)], 'pss_mib')
    last = window(by[('after batch 3', tuned)], 'pss_mib')
    idle = window(by[('idle', tuned)], 'pss_mib')
    growth = (last - first) / first * 100
    idle_mb = idle * 1.048576
    name = 'tuned' if tuned else 'untuned'
    print(f"{name}: after run 1 {first:.1f} MiB, after 30 runs + 3 batches {last:.1f} MiB"
          f" ({growth:+.1f} %), idle {idle:.1f} MiB = {idle_mb:.0f} MB")
    if tuned:
        ok = growth <= 10 and idle_mb <= 200
print('targets met' if ok else 'targets NOT met')
sys.exit(0 if ok else 1)
PY
