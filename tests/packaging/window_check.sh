#!/usr/bin/env bash
# Starts the application's window on a private Xvfb display and checks that
# it shows the painted page: the screen is kept as a file (Xvfb -fbdir), and
# the window's rectangle in it must hold the page's colours
# (picture_tool.py page-painted), not only a window id. The last screen
# dump stays in the work folder as window.xwd.
#
#   window_check.sh <quillmere-upscaler> <work folder>
#
# Exit status 0 when the page was painted within the time limit.
set -uo pipefail

program=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
limit=${QM_WINDOW_SECONDS:-90}
mkdir -p "$work/fb" "$work/home"

# A display number no other X server on this machine uses.
display=""
for n in $(seq 77 120); do
    if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then display=$n; break; fi
done
[[ -n $display ]] || { echo "window: no free display number"; exit 1; }

xvfb_pid="" app_pid=""
finish() {
    [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null
}
trap finish EXIT

Xvfb ":$display" -screen 0 1280x900x24 -fbdir "$work/fb" -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.1; done
[[ -e /tmp/.X11-unix/X$display ]] || { echo "window: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$display

# Its own home, so the language choice of an earlier run does not count.
HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache \
    NO_AT_BRIDGE=1 "$program" >"$work/app.log" 2>&1 &
app_pid=$!

start=$SECONDS
painted=false
while ((SECONDS - start < limit)); do
    if ! kill -0 "$app_pid" 2>/dev/null; then
        echo "window: the program ended early"
        cat "$work/app.log"
        exit 1
    fi
    window=$(xdotool search --onlyvisible --name '^Quillmere Upscaler$' 2>/dev/null | head -n1)
    if [[ -n $window ]]; then
        eval "$(xdotool getwindowgeometry --shell "$window")"
        if python3 "$here/picture_tool.py" page-painted "$work/fb/Xvfb_screen0" \
            "$X" "$Y" "$WIDTH" "$HEIGHT" >"$work/check.log" 2>&1; then
            painted=true
            break
        fi
    fi
    sleep 1
done
cp -f "$work/fb/Xvfb_screen0" "$work/window.xwd" 2>/dev/null
if $painted; then
    echo "window: page painted after $((SECONDS - start)) s ($(cat "$work/check.log"))"
    exit 0
fi
echo "window: no painted page within ${limit} s"
[[ -n ${window:-} ]] && echo "window: id $window; $(cat "$work/check.log" 2>/dev/null)"
cat "$work/app.log"
exit 1
