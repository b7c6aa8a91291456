# SPDX-License-Identifier: MIT
# Sourced by the tests that show the program on a virtual X server of their own under a
# real window manager (openbox): a scratch folder, the servers started with their own
# folders and stopped by pid (also on failure), and the outer geometry of a window.
# Needs bash with `set -euo pipefail`.

work=$(mktemp -d)
pids=()
# Stops every process started here, newest first, and waits for each.
stop_all() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
    pids=()
}
cleanup() {
    stop_all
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

# Xvfb with one screen of $1 (like 1280x1024) and openbox on it, each with its own folders.
# Now and then a fresh server drops the window manager's first connection (seen on a
# loaded machine, with other X servers starting and stopping): the pair is started
# again, at most three times, before the test fails.
start_x() {
    local attempt
    for attempt in 1 2 3; do
        try_start_x "$1" && return 0
        echo "X session on $1: attempt $attempt failed; starting it again" >&2
        stop_all
    done
    fail "Xvfb with openbox did not start in three attempts"
}

try_start_x() {
    rm -f "$work/display"
    # The X server picks a free display number and writes it once it accepts clients.
    Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    wait_for 15 test -s "$work/display" || return 1
    export DISPLAY=":$(head -n 1 "$work/display")"

    mkdir -p "$work/home" "$work/config" "$work/cache" "$work/data" "$work/runtime"
    chmod 700 "$work/runtime"
    cp /etc/xdg/openbox/rc.xml "$work/rc.xml"
    export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
        XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
    openbox --sm-disable --config-file "$work/rc.xml" >"$work/openbox.log" 2>&1 &
    pids+=($!)
    wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
    wait_for 15 wm_running
}

# Starts the program with the given arguments on the X server; its pid in program_pid.
start_program() {
    # Under the sanitizers, two reports come from the X libraries, not from the program:
    # libxkbcommon-x11 hands strndup names that are not NUL-terminated, which the strict
    # string checks report though strndup reads no further; libdbus keeps a buffer to the
    # end, which the leak check reports. The project's own suppressions stay in force.
    # Qt's libraries keep no frame pointers, so the fast unwinder stops in them and
    # a leak's stack would not reach the Qt frame tests/lsan.supp names: the full
    # unwinder here, for the one program these tests start.
    {
        if [[ ${LSAN_OPTIONS:-} =~ suppressions=([^:]*) ]] && [ -r "${BASH_REMATCH[1]}" ]; then
            cat "${BASH_REMATCH[1]}"
        fi
        echo "leak:libdbus-1.so"
    } >"$work/lsan.supp"
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0:fast_unwind_on_malloc=0" \
        LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$work/lsan.supp" \
        QT_QPA_PLATFORM=xcb "$@" >"$work/program.log" 2>&1 &
    program_pid=$!
    pids+=($program_pid)
}

# The id of the first client window whose name starts with $1, in `client`.
client=""
find_client() {
    client=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$1" | awk '{print $1}' | head -n 1)
    [ -n "$client" ]
}

# The frame the window manager puts around client $1 (_NET_FRAME_EXTENTS), in
# `extents`: left, right, top, bottom.
extents=()
frame_known() {
    local line
    line=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null) || return 1
    [[ $line == *=* ]] || return 1
    IFS=', ' read -r -a extents <<<"${line#*= }"
    [ ${#extents[@]} -eq 4 ]
}

# The outer geometry of client $1, frame and title bar included, as WxH+X+Y in `outer`,
# and its inner size in `inner_w` and `inner_h`.
outer=""
inner_w=0
inner_h=0
measure_outer() {
    local info x y
    info=$(xwininfo -id "$1") || return 1
    x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
    y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
    inner_w=$(awk '/^ *Width:/ {print $2}' <<<"$info")
    inner_h=$(awk '/^ *Height:/ {print $2}' <<<"$info")
    frame_known "$1" || return 1
    outer="$((inner_w + extents[0] + extents[1]))x$((inner_h + extents[2] + extents[3]))+$((x - extents[0]))+$((y - extents[2]))"
}
