#!/usr/bin/env bash
# The project on Debian 13 (trixie), checked in a chroot that debootstrap makes
# from the Debian archive this machine's apt already uses:
#   1. the README's set-up, scripts/setup.sh, run as root in the chroot;
#   2. the build scripts/run.sh makes (the programs, no tests);
#   3. quillmere-engine on a real photograph on the CPU, into a square;
#   4. the window under Xvfb, with a screen dump whose pixels must show the
#      painted page (tests/packaging/window_check.sh);
#   5. the Debian package: built, installed, run, checked with lintian and
#      purged (tests/packaging/debian_package_test.sh).
#
#   bash scripts/debian13_check.sh
#
# The chroot, with the set-up done, is kept under QM_CHROOT_CACHE (default
# /var/tmp/quillmere-trixie-chroot) for later runs, keyed by the content of
# scripts/setup.sh and the archive; its build folder is kept too, so a later
# run rebuilds only what changed. The source goes in fresh on every run
# (the files git knows, with their changes).
#
# Needs root. When the chroot cannot be made (not root, no debootstrap, no
# archive with the release) the check says so on a line starting
# "debian13: SKIPPED" and ends with status 0; every failure after that ends
# with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
suite=trixie
cache_root=${QM_CHROOT_CACHE:-/var/tmp/quillmere-trixie-chroot}
started=$SECONDS

say() { echo "debian13: $*"; }
skip() {
    echo "debian13: SKIPPED: $* (the Debian 13 check did not run)"
    exit 0
}
die() {
    echo "debian13: FAILED: $*" >&2
    exit 1
}

[[ $(id -u) -eq 0 ]] || skip "making a chroot needs root"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/setup.sh installs it)"
command -v wget >/dev/null || skip "wget is not installed"
[[ -e /usr/share/debootstrap/scripts/$suite ]] || skip "this debootstrap does not know Debian 13 ($suite)"

# The archives apt uses here, in the order of its source files: deb822
# .sources files (URIs of enabled "deb" entries) and one-line .list files;
# security archives left out, they carry no full release.
archive_candidates() {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -f $file ]] || continue
        awk 'BEGIN { RS = ""; FS = "\n" }
        {
            types = ""; uris = ""; suites = ""; enabled = "yes"
            for (i = 1; i <= NF; i++) {
                line = $i
                if (line ~ /^[ \t]*#/) continue
                key = tolower(line); sub(/:.*/, "", key)
                value = line; sub(/^[^:]*:[ \t]*/, "", value)
                if (key == "types") types = value
                else if (key == "uris") uris = value
                else if (key == "suites") suites = value
                else if (key == "enabled") enabled = tolower(value)
            }
            if (enabled != "no" && types ~ /(^|[ \t])deb([ \t]|$)/ && suites !~ /-security/) {
                n = split(uris, list, /[ \t]+/)
                for (j = 1; j <= n; j++) if (list[j] != "") print list[j]
            }
        }' "$file"
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f $file ]] || continue
        sed -nE 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+([^[:space:]]+).*/\2 \3/p' "$file" |
            awk '$2 !~ /-security/ { print $1 }'
    done
}

mirror=""
while IFS= read -r candidate; do
    candidate=${candidate%/}
    if wget -q --spider --timeout=20 --tries=2 "$candidate/dists/$suite/Release"; then
        mirror=$candidate
        break
    fi
done < <(archive_candidates | awk '!seen[$0]++')
[[ -n $mirror ]] || skip "no archive in /etc/apt/sources.list.d/ or /etc/apt/sources.list answers for Debian 13 ($suite)"

arch=$(dpkg --print-architecture)
# Changing how the chroot is made changes this number, and so the cache key.
layout=1
key=$( { cat scripts/setup.sh; echo "$mirror $suite $arch layout $layout"; } | sha256sum | cut -c1-16)
dir=$cache_root/$key
root=$dir/root

mkdir -p "$cache_root"
# One run at a time: a second one waits for the first.
exec 9>"$cache_root/lock"
flock 9

mounts_under() { # the mount points below a folder, deepest first
    awk -v prefix="$1/" '{ gsub(/\\040/, " ", $2) } index($2, prefix) == 1 { print $2 }' /proc/self/mounts | sort -r
}
release_mounts() {
    local point
    while IFS= read -r point; do
        umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
    done < <(mounts_under "$1")
}
stop_chroot_processes() {
    # Everything still running with the chroot as its root was started by
    # this check (Xvfb, the window, WebKit's helpers).
    local proc pid
    [[ -d $root ]] || return 0
    for proc in /proc/[0-9]*; do
        pid=${proc#/proc/}
        [[ $(readlink "$proc/root" 2>/dev/null) == "$root" ]] && kill -KILL "$pid" 2>/dev/null
    done
    return 0
}
cleanup() {
    stop_chroot_processes
    sleep 0.2
    release_mounts "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
# Removes a chroot folder, never while anything is mounted below it (a bound
# /dev would take the machine's device files with it).
remove_chroot() {
    [[ -z $(mounts_under "$1") ]] || die "$1 still has mounts; not removing it"
    rm -rf "$1"
}

# Earlier caches (another set-up script, another archive) go, unless in use.
for old in "$cache_root"/*/; do
    old=${old%/}
    [[ $old == "$dir" || ! -d $old ]] && continue
    [[ -z $(mounts_under "$old") ]] && remove_chroot "$old"
done
# A run that was killed may have left its mounts behind.
release_mounts "$root"

in_chroot() {
    chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive "$@"
}
mount_system() {
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --bind /dev "$root/dev"
    mount --bind /dev/pts "$root/dev/pts"
    mkdir -p "$root/dev/shm"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    # The certificate authorities this machine adds to Debian's (a company's
    # or a network's own) are needed by the chroot too, to reach the same
    # archives and registries.
    if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null &&
        [[ -x $root/usr/sbin/update-ca-certificates ]]; then
        cp -f /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
        in_chroot update-ca-certificates >/dev/null 2>&1 || true
    fi
}

if [[ ! -f $dir/ready ]]; then
    remove_chroot "$dir"
    mkdir -p "$dir"
    say "making a Debian 13 chroot from $mirror in $root (first run; later runs reuse it)"
    step=$SECONDS
    if ! debootstrap --variant=minbase --include=ca-certificates "$suite" "$root" "$mirror" \
        >"$dir/debootstrap.log" 2>&1; then
        tail -n 30 "$dir/debootstrap.log" >&2
        release_mounts "$root"
        remove_chroot "$dir"
        die "debootstrap could not make the chroot (log above)"
    fi
    say "chroot made in $((SECONDS - step)) s"
fi

mount_system

# --- the source, as a user's clone would have it ------------------------------
src=$root/root/quillmere
mkdir -p "$src"
# The build folder and the fetched neural upscaler stay from the last run.
find "$src" -mindepth 1 -maxdepth 1 ! -name build ! -name third_party -exec rm -rf {} +
if [[ -d $src/third_party ]]; then
    find "$src/third_party" -mindepth 1 -maxdepth 1 ! -name downloads -exec rm -rf {} +
fi
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do [[ -e $file ]] && printf '%s\0' "$file"; done |
        tar --null -T - -cf - | tar -xf - -C "$src"
else
    tar --exclude='./build*' --exclude='./third_party/downloads' -cf - . | tar -xf - -C "$src"
fi

# --- 1. the README's set-up ------------------------------------------------------
say "scripts/setup.sh in the chroot"
step=$SECONDS
if ! in_chroot bash /root/quillmere/scripts/setup.sh >"$dir/setup.log" 2>&1; then
    tail -n 40 "$dir/setup.log" >&2
    rm -f "$dir/ready"
    die "scripts/setup.sh failed on Debian 13 (log: $dir/setup.log)"
fi
grep -E '^(setup|fetch_neural_engine):' "$dir/setup.log" | sed 's/^/  /' || true
touch "$dir/ready"
say "set-up done in $((SECONDS - step)) s"

# --- 2. the build ------------------------------------------------------------------
say "building the programs"
step=$SECONDS
if ! in_chroot bash -c 'cd /root/quillmere &&
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF &&
        cmake --build build --parallel "$(nproc)"' >"$dir/build.log" 2>&1; then
    tail -n 40 "$dir/build.log" >&2
    die "the build failed on Debian 13 (log: $dir/build.log)"
fi
say "built in $((SECONDS - step)) s ($(in_chroot c++ --version | head -n1))"
for program in quillmere-engine quillmere-upscaler; do
    [[ -x $src/build/$program ]] || die "the build made no $program"
done

# --- 3. the engine on a real picture --------------------------------------------------
# A photograph of Debian's lomiri-wallpapers-16.04 (scripts/setup.sh installs
# it for the benchmark), twice as large and fitted into a 3000-pixel square
# with black borders, as JPEG: the application's main use. Without the
# package, the application's own screenshot stands in.
photo=/usr/share/backgrounds/Picture_1A_by_freespace.jpg
[[ -f $root$photo ]] || photo=/root/quillmere/docs/screenshot.png
say "quillmere-engine on $photo: twice as large, into a 3000 x 3000 square, JPEG, on the CPU"
request='{"request":{"input_path":"'$photo'","output_path":"/root/check/out/photo.jpg","model":"realesrgan-x4plus","scale":2,"target_size":3000,"fit_mode":"fill_black","output_format":"jpg","jpg_quality":95,"force_cpu":true}}'
rm -rf "$root/root/check"
mkdir -p "$root/root/check/out" "$root/root/check/tmp"
step=$SECONDS
answer=$(in_chroot env TMPDIR=/root/check/tmp /root/quillmere/build/quillmere-engine upscale_image "$request") ||
    die "quillmere-engine failed: $answer"
say "answer after $((SECONDS - step)) s: $answer"
[[ $answer == *'"success":true'* && $answer == *'"width":3000,"height":3000'* ]] ||
    die "the engine's answer is not a 3000 x 3000 result"
size=$(in_chroot python3 /root/quillmere/tests/packaging/picture_tool.py jpeg-size /root/check/out/photo.jpg) ||
    die "the engine's output is not a JPEG file"
[[ $size == "3000 3000" ]] || die "the engine's output is $size, not 3000 3000"
[[ -z $(ls -A "$root/root/check/tmp") ]] || die "the engine left files in TMPDIR"

# --- 4. the window ---------------------------------------------------------------------
say "the window under Xvfb"
in_chroot bash /root/quillmere/tests/packaging/window_check.sh /root/quillmere/build/quillmere-upscaler \
    /root/check/window || die "the window did not show the painted page"

# --- 5. the Debian package ----------------------------------------------------------------
constant() { # <file> <name>: a string constant of the program's sources
    sed -nE "s/.*constexpr std::string_view $2 = \"([^\"]*)\";.*/\1/p" "$1" | head -n1
}
app_id=$(constant src/main/app_config.hpp identifier)
resource_folder=$(constant src/platform/app_handle.hpp resource_folder_name)
say "the Debian package ($app_id)"
in_chroot bash /root/quillmere/tests/packaging/debian_package_test.sh /root/quillmere/build \
    /root/quillmere cpack "$app_id" "$resource_folder" >"$dir/package.log" 2>&1 || {
    cat "$dir/package.log" >&2
    die "the Debian package test failed on Debian 13"
}
grep -E '^(package|Depends|lintian)' "$dir/package.log" | sed 's/^/  /' || true
say "all checks passed in $((SECONDS - started)) s"
