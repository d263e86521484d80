#!/usr/bin/env bash
# End-to-end test of the Debian package, on this machine:
#   1. builds the package with CPack from the finished build folder;
#   2. installs it with dpkg (apt-get fills in missing dependencies);
#   3. checks the installed files, the package's dependencies against what
#      its programs really load, the licences (DEP-5 copyright file) and the
#      changelog, lintian's verdict, the icons, the menu entry and the
#      metainfo;
#   4. opens the installed window under Xvfb (its page must be painted), and
#      runs the installed quillmere-engine once on the CPU and once with the
#      installed neural upscaler (a stand-in vulkaninfo makes the graphics
#      probe answer "available"; Mesa's software Vulkan driver does the work);
#   5. removes and purges the package and checks that nothing of it is left.
# Parts that the build does not have (the window, the engine command, the
# fetched neural upscaler) are reported as missing and not checked.
#
#   debian_package_test.sh <build dir> <source dir> <cpack> <app id> <resource folder>
#
# Needs root, since it installs into /usr: exits 77 (skipped) otherwise.
set -uo pipefail

if (($# != 5)); then
    echo "usage: $0 <build dir> <source dir> <cpack> <app id> <resource folder>" >&2
    exit 2
fi
build=$1 source=$2 cpack=$3 app_id=$4 resource_folder=$5
package=quillmere-upscaler
picture_tool=(python3 "$source/tests/packaging/picture_tool.py")

if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: installing a package needs root"
    exit 77
fi
for tool in dpkg dpkg-deb dpkg-parsechangelog dpkg-shlibdeps objdump python3 desktop-file-validate \
    appstreamcli lintian; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (bash scripts/setup.sh installs it)"
        exit 77
    fi
done

failures=0
missing=()
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
check() { # <what> <command...>: passes when the command succeeds
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
# <text> <glob pattern>: the pattern is meant as a pattern here.
# shellcheck disable=SC2053
matches() { [[ $1 == $2 ]]; }

installed() {
    [[ $(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) == "install ok installed" ]]
}

work=$(mktemp -d)
installed_by_us=false
cleanup() {
    # Never leave the package behind, also when a step above went wrong.
    if $installed_by_us && dpkg-query -W "$package" >/dev/null 2>&1; then
        dpkg -P "$package" >/dev/null 2>&1
    fi
    rm -rf "$work"
}
trap cleanup EXIT

if dpkg-query -W "$package" >/dev/null 2>&1 &&
    [[ $(dpkg-query -W -f='${Status}' "$package") != *not-installed* ]]; then
    echo "note: $package is already on this machine; purging it first"
    dpkg -P "$package" >/dev/null || { fail "cannot purge the earlier $package"; exit 1; }
fi

# --- what the build packages ---------------------------------------------------
# The install rules write down which parts this build packages; a part that
# is not there is reported, not checked.
parts_file=$build/packaging/packaged_parts.txt
if [[ ! -f $parts_file ]]; then
    fail "$parts_file is missing: the build has no packaging set-up"
    exit 1
fi
has_part() { grep -qxF -- "$1" "$parts_file"; }
doc=/usr/share/doc/$package
expected=("$doc/copyright" "$doc/changelog.gz")
have_window=false have_engine=false have_neural=false
if has_part quillmere-engine; then
    have_engine=true
    expected+=(/usr/bin/quillmere-engine)
else
    missing+=("quillmere-engine (no such target in this build)")
fi
if has_part quillmere-upscaler; then
    have_window=true
    expected+=(/usr/bin/quillmere-upscaler
        "/usr/share/applications/$app_id.desktop"
        "/usr/share/metainfo/$app_id.metainfo.xml"
        "/usr/share/icons/hicolor/32x32/apps/$app_id.png"
        "/usr/share/icons/hicolor/128x128/apps/$app_id.png"
        "/usr/share/icons/hicolor/256x256/apps/$app_id.png")
else
    missing+=("quillmere-upscaler with its menu entry, icons and metainfo (no such target in this build)")
fi
if has_part realesrgan-ncnn-vulkan; then
    have_neural=true
    expected+=(/usr/bin/realesrgan-ncnn-vulkan
        "/usr/lib/$resource_folder/upscayl-bin"
        "/usr/lib/$resource_folder/models/realesrgan-x4plus.param"
        "/usr/lib/$resource_folder/models/realesrgan-x4plus.bin")
else
    missing+=("the neural upscaler and its models (run scripts/fetch_neural_engine.sh, then CMake)")
fi

# --- 1. build the package --------------------------------------------------------
echo "== cpack"
if ! "$cpack" -G DEB -B "$work/package" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    fail "cpack could not build the package"
    exit 1
fi
debs=("$work"/package/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
    fail "cpack made ${#debs[@]} .deb files, expected one"
    exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
check "package name $package" test "$(dpkg-deb -f "$deb" Package)" = "$package"
version=$(dpkg-deb -f "$deb" Version)

# Debian's policy checker: errors fail the test; warnings are shown.
echo "== lintian"
lintian_out=$(lintian --fail-on error "$deb" 2>&1)
lintian_status=$?
[[ -n $lintian_out ]] && echo "$lintian_out"
echo "lintian: $(grep -c '^E:' <<<"$lintian_out") errors, $(grep -c '^W:' <<<"$lintian_out") warnings"
check "lintian finds no errors" test "$lintian_status" = 0

# Paths of the package that this machine does not have yet: all of them must
# be gone again after the purge.
new_paths=()
while IFS= read -r path; do
    path=${path#.}
    path=${path%/}
    [[ -z $path ]] && continue
    [[ -e $path || -L $path ]] || new_paths+=("$path")
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t)

# --- 2. install ------------------------------------------------------------------
echo "== install"
installed_by_us=true
if ! dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
    echo "dpkg -i left dependencies open; asking apt-get to fill them in"
    DEBIAN_FRONTEND=noninteractive apt-get install -f -y -qq >>"$work/dpkg.log" 2>&1
fi
if ! installed; then
    cat "$work/dpkg.log"
    fail "the package is not installed"
    exit 1
fi
pass "dpkg -i"
mapfile -t listed < <(dpkg -L "$package")

# --- 3. installed files ------------------------------------------------------------
echo "== files"
for path in "${expected[@]}"; do
    if printf '%s\n' "${listed[@]}" | grep -qxF -- "$path" && [[ -e $path ]]; then
        pass "$path"
    else
        fail "$path is not installed"
    fi
done

# Every program of the package must find all its libraries, and each library
# it links directly must come from a package named in Depends (or be part of
# the package itself).
echo "== dependencies"
depends_names=" $(sed -E 's/\([^)]*\)//g; s/[,|]/ /g' <<<"$depends" | tr -s ' ') "
for path in "${listed[@]}"; do
    [[ -f $path && ! -L $path ]] || continue
    [[ $(head -c 4 "$path" | od -An -c | tr -d ' ') == '177ELF' ]] || continue
    failures_before=$failures
    if ldd "$path" | grep -q 'not found'; then
        fail "$path: $(ldd "$path" | grep 'not found' | tr -s ' \t' ' ')"
        continue
    fi
    while read -r needed; do
        resolved=$(ldd "$path" | awk -v lib="$needed" '$1 == lib && $2 == "=>" { print $3 }')
        [[ -n $resolved ]] || continue
        owner=""
        for candidate in "$resolved" "$(readlink -f "$resolved")" "/usr$resolved" "${resolved#/usr}"; do
            owner=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) && [[ -n $owner ]] && break
        done
        if [[ -z $owner ]]; then
            fail "$path: no package owns $resolved ($needed)"
        elif [[ $owner != "$package" && $depends_names != *" $owner "* ]]; then
            fail "$path links $needed from $owner, which Depends does not name"
        fi
    done < <(objdump -p "$path" | awk '$1 == "NEEDED" { print $2 }')
    ((failures == failures_before)) && pass "$(basename "$path"): every linked library is covered by Depends"
done
if $have_neural; then
    for name in libvulkan1 libgomp1; do
        check "Depends names $name" matches "$depends_names" "* $name *"
    done
    check "Recommends names mesa-vulkan-drivers" matches "$recommends" "*mesa-vulkan-drivers*"
fi

# --- licences and changelog -------------------------------------------------------------
echo "== licences"
copyright=$doc/copyright
check "copyright file is machine-readable (DEP-5)" \
    grep -qxF "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$copyright"
# <Files pattern> <License short name>: the paragraph for those files names that licence.
paragraph_licence() {
    awk -v files="$1" 'BEGIN { RS = "" } $0 ~ "(^|\n)Files: " files "(\n|$)" {
        if (match($0, /\nLicense: [^\n]*/)) print substr($0, RSTART + 10, RLENGTH - 10) }' "$copyright"
}
check "our files are GPL-3+" test "$(paragraph_licence '[*]')" = "GPL-3+"
check "copyright refers to the GPL-3 text on the system" grep -qF "/usr/share/common-licenses/GPL-3" "$copyright"
if $have_neural; then
    check "the neural upscaler is AGPL-3" \
        test "$(paragraph_licence "usr/lib/$resource_folder/upscayl-bin")" = "AGPL-3"
    check "the copyright file says where the upscaler's source is" \
        grep -qF "https://github.com/upscayl/upscayl-ncnn" "$copyright"
    check "the copyright file carries the AGPL's full text" \
        grep -qF "GNU AFFERO GENERAL PUBLIC LICENSE" "$copyright"
    check "the model is BSD-3-clause" \
        test "$(paragraph_licence "usr/lib/$resource_folder/models/[*]")" = "BSD-3-clause"
fi
check "changelog's latest entry is version $version" \
    test "$(zcat "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version 2>&1)" = "$version"

# --- menu entry, icons, metainfo ------------------------------------------------------
if $have_window; then
    echo "== desktop integration"
    desktop=/usr/share/applications/$app_id.desktop
    metainfo=/usr/share/metainfo/$app_id.metainfo.xml
    # Hints count as well: a clean entry gives no output at all.
    out=$(desktop-file-validate "$desktop" 2>&1)
    status=$?
    [[ -n $out ]] && echo "$out"
    check "desktop-file-validate" test "$status:$out" = "0:"
    for type in image/jpeg image/png image/webp; do
        check "menu entry lists $type" grep -Eq "^MimeType=(.*;)?$type;" "$desktop"
        # The desktop database, which desktop-file-utils' dpkg trigger
        # refreshes, is what "Open with" offers.
        check "\"Open with\" for $type offers $app_id" \
            grep -Eq "^$type=(.*;)?$app_id\.desktop;" /usr/share/applications/mimeinfo.cache
    done
    check "menu entry's icon is $app_id" test "$(sed -n 's/^Icon=//p' "$desktop")" = "$app_id"
    check "menu entry starts the installed quillmere-upscaler" \
        test "$(command -v "$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")")" = /usr/bin/quillmere-upscaler
    out=$(appstreamcli validate --no-net "$metainfo" 2>&1)
    status=$?
    ((status == 0)) || echo "$out"
    if ((status != 0)) && [[ $out == *url-homepage-missing* ]]; then
        # The one warning kept: the project has no public web page to name
        # yet. AppStream 1.0 (Debian 13) warns about that, 0.16 (Debian 12)
        # does not know the tag. Everything else still counts.
        appstreamcli validate --no-net --override=url-homepage-missing=info "$metainfo" >/dev/null 2>&1
        status=$?
        ((status == 0)) && echo "note: kept AppStream warning url-homepage-missing (no public web page yet)"
    fi
    check "appstreamcli validate" test "$status" = 0
    licence=GPL-3.0-or-later
    $have_neural && licence="GPL-3.0-or-later AND AGPL-3.0-only AND BSD-3-Clause"
    check "metainfo's project licence is $licence" \
        grep -qF "<project_license>$licence</project_license>" "$metainfo"
    for size in 32 128 256; do
        icon=/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png
        check "icon $icon is ${size} x ${size}" test "$("${picture_tool[@]}" png-size "$icon" 2>&1)" = "$size $size"
    done
    check "the installed program's window icon is the picture of icons/32x32.png" \
        "${picture_tool[@]}" has-icon /usr/bin/quillmere-upscaler "$source/icons/32x32.png"
fi

# --- the installed window -----------------------------------------------------------------
if $have_window; then
    echo "== window"
    if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
        check "the installed quillmere-upscaler opens its window with the page painted" \
            bash "$source/tests/packaging/window_check.sh" /usr/bin/quillmere-upscaler "$work/window"
    else
        missing+=("the installed window's start (Xvfb and xdotool are not installed)")
    fi
fi

# --- 4. the installed engine ------------------------------------------------------------
# Runs from an empty folder with its own TMPDIR, so neither a models folder in
# the working directory nor leftovers of other runs can stand in for the
# installed files.
run_engine() { # <name> <extra PATH> <request JSON>: sets answer, log, seconds
    local name=$1 extra_path=$2 request=$3 start
    mkdir -p "$work/run-$name" "$work/tmp-$name"
    start=$(date +%s)
    answer=$(cd "$work/run-$name" && PATH="$extra_path${extra_path:+:}$PATH" TMPDIR="$work/tmp-$name" \
        /usr/bin/quillmere-engine upscale_image "$request" 2>"$work/$name.err")
    seconds=$(($(date +%s) - start))
    log=$(cat "$work/$name.err")
    echo "$name answer (${seconds} s): $answer"
    [[ -n $log ]] && echo "$name log: $log"
}

check_result() { # <name> <mode> <output> <edge>
    local name=$1 mode=$2 output=$3 edge=$4
    check "$name: success" matches "$answer" '*"success":true*'
    check "$name: mode $mode" matches "$answer" "*\"mode\":\"$mode\"*"
    check "$name: answer says $edge x $edge" matches "$answer" "*\"width\":$edge,\"height\":$edge*"
    check "$name: $output is a $edge x $edge PNG" test "$("${picture_tool[@]}" png-size "$output" 2>&1)" = "$edge $edge"
    check "$name: intermediate file removed from TMPDIR" test -z "$(ls -A "$work/tmp-$name")"
}

mkdir -p "$work/in" "$work/out"
"${picture_tool[@]}" make-png "$work/in/input.png" 16 16

if $have_engine; then
    echo "== CPU run"
    run_engine cpu "" "{\"request\":{\"input_path\":\"$work/in/input.png\",\"output_path\":\"$work/out/cpu.png\",\"model\":\"realesrgan-x4plus\",\"scale\":2,\"output_format\":\"png\",\"force_cpu\":true}}"
    check_result cpu cpu "$work/out/cpu.png" 32

    if $have_neural; then
        echo "== neural run"
        [[ -e /opt/realesrgan/models ]] &&
            echo "note: /opt/realesrgan/models exists; the installed models folder comes first anyway"
        mkdir -p "$work/stand-ins"
        printf '#!/bin/sh\necho "deviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU"\nexit 0\n' >"$work/stand-ins/vulkaninfo"
        chmod 0755 "$work/stand-ins/vulkaninfo"
        # The stand-in vulkaninfo is the graphics support here; the Vulkan
        # loader, asked first, would find only this machine's software driver.
        QM_VULKAN_LOADER= run_engine gpu "$work/stand-ins" "{\"request\":{\"input_path\":\"$work/in/input.png\",\"output_path\":\"$work/out/gpu.png\",\"model\":\"realesrgan-x4plus\",\"scale\":4,\"output_format\":\"png\"}}"
        check_result gpu gpu "$work/out/gpu.png" 64
        check "gpu: no fallback to the CPU" test "${log/GPU fehlgeschlagen/}" = "$log"

        # A model the package has no files for must not pass as a graphics
        # run (the upscaler alone would write a black picture and succeed).
        QM_VULKAN_LOADER= run_engine no-model "$work/stand-ins" "{\"request\":{\"input_path\":\"$work/in/input.png\",\"output_path\":\"$work/out/no-model.png\",\"model\":\"realesrgan-x4plus-anime\",\"scale\":4,\"output_format\":\"png\"}}"
        check_result no-model cpu "$work/out/no-model.png" 64
        check "no-model: the fallback line names the missing model file" matches "$log" \
            "*GPU fehlgeschlagen (Real-ESRGAN Fehler: realesrgan-ncnn-vulkan: model file not found: /usr/lib/$resource_folder/models/realesrgan-x4plus-anime.param*"
    fi
fi

# --- 5. remove and purge ------------------------------------------------------------------
echo "== remove"
dpkg -r "$package" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
for path in "${listed[@]}"; do
    [[ -d $path && ! -L $path ]] && continue
    [[ -e $path || -L $path ]] && fail "still there after dpkg -r: $path"
done
dpkg -P "$package" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg -P"; }
installed_by_us=false
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv 'not-installed'; then
    fail "dpkg still knows the package: $(dpkg-query -W -f='${Status}' "$package")"
fi
left=0
for path in "${listed[@]}" "${new_paths[@]}"; do
    [[ -d $path && ! -L $path ]] && ! printf '%s\n' "${new_paths[@]}" | grep -qxF -- "$path" && continue
    if [[ -e $path || -L $path ]]; then
        fail "left behind after the purge: $path"
        left=$((left + 1))
    fi
done
((left == 0)) && pass "nothing of the package left (${#listed[@]} paths listed, ${#new_paths[@]} new)"

# --- summary ---------------------------------------------------------------------------------
if ((${#missing[@]})); then
    echo "not in this build, so not checked:"
    printf '  - %s\n' "${missing[@]}"
fi
if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
