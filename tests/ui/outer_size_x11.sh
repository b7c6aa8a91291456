#!/usr/bin/env bash
# Shows the main window on a virtual X server of its own under a real window manager
# (openbox) and checks that the outer size, frame and title bar included, is 789 x 541
# with the frame's top-left corner at 220, 117.
# Usage: outer_size_x11.sh PROGRAM
set -euo pipefail

program=$1
readonly caption=' Velmora 2006 version 1'
readonly want="789x541+220+117"

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/*.log; do
        [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 20 "$log" >&2; }
    done
    exit 1
}

# Runs the command until it succeeds, for at most $1 seconds.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# The X server picks a free display number and writes it once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 15 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"

# The window manager with its own configuration and folders.
mkdir -p "$work/home" "$work/config" "$work/cache" "$work/data" "$work/runtime"
chmod 700 "$work/runtime"
cp /etc/xdg/openbox/rc.xml "$work/rc.xml"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
openbox --sm-disable --config-file "$work/rc.xml" >"$work/openbox.log" 2>&1 &
pids+=($!)
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_for 15 wm_running || fail "openbox did not start"

# Under the sanitizers, two reports come from the X libraries, not from the program:
# libxkbcommon-x11 hands strndup names that are not NUL-terminated, which the strict
# string checks report though strndup reads no further; libdbus keeps a buffer to the
# end, which the leak check reports. The project's own suppressions stay in force.
{
    if [[ ${LSAN_OPTIONS:-} =~ suppressions=([^:]*) ]] && [ -r "${BASH_REMATCH[1]}" ]; then
        cat "${BASH_REMATCH[1]}"
    fi
    echo "leak:libdbus-1.so"
} >"$work/lsan.supp"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0" \
    LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$work/lsan.supp" \
    QT_QPA_PLATFORM=xcb "$program" >"$work/program.log" 2>&1 &
program_pid=$!
pids+=($program_pid)

client=""
find_client() {
    client=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$caption\"" | awk '{print $1}' | head -n 1)
    [ -n "$client" ]
}
wait_for 30 find_client || fail "the window did not appear"

# The window manager reports the frame around the client in _NET_FRAME_EXTENTS.
extents=()
frame_known() {
    local line
    line=$(xprop -id "$client" _NET_FRAME_EXTENTS 2>/dev/null) || return 1
    [[ $line == *=* ]] || return 1
    IFS=', ' read -r -a extents <<<"${line#*= }"
    [ ${#extents[@]} -eq 4 ]
}
wait_for 15 frame_known || fail "no frame reported for window $client"

outer=""
measure() {
    local info x y w h
    info=$(xwininfo -id "$client") || return 1
    x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
    y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
    w=$(awk '/^ *Width:/ {print $2}' <<<"$info")
    h=$(awk '/^ *Height:/ {print $2}' <<<"$info")
    frame_known || return 1
    # extents: left, right, top, bottom
    outer="$((w + extents[0] + extents[1]))x$((h + extents[2] + extents[3]))+$((x - extents[0]))+$((y - extents[2]))"
    [ "$outer" = "$want" ]
}
# The program fits its size once it learns the frame: give it time to do so.
wait_for 15 measure || fail "outer geometry $outer (frame ${extents[*]}), expected $want"

# The frame window, the client's ancestor just below the root, covers the same area.
root=$(xwininfo -root | awk '/Window id:/ {print $4}')
frame=$client
while :; do
    parent=$(xwininfo -tree -id "$frame" | awk '/Parent window id:/ {print $4}')
    [ "$parent" = "$root" ] && break
    frame=$parent
done
info=$(xwininfo -id "$frame")
border=$(awk '/Border width:/ {print $3}' <<<"$info")
fw=$(($(awk '/^ *Width:/ {print $2}' <<<"$info") + 2 * border))
fh=$(($(awk '/^ *Height:/ {print $2}' <<<"$info") + 2 * border))
fx=$(($(awk '/Absolute upper-left X:/ {print $4}' <<<"$info") - border))
fy=$(($(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info") - border))
[ "${fw}x${fh}+${fx}+${fy}" = "$want" ] || fail "frame window ${fw}x${fh}+${fx}+${fy}, expected $want"

# Closed through the window manager, as a user would, the program ends with status 0.
wmctrl -i -c "$client"
exited() { ! kill -0 "$program_pid" 2>/dev/null; }
wait_for 20 exited || fail "the program did not end after its window was closed"
status=0
wait "$program_pid" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"

echo "PASS: outer geometry $outer, frame extents ${extents[*]}"
