#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows the main window on a virtual X server of its own under a real window manager
# (openbox) and checks that the outer size, frame and title bar included, is 789 x 541
# with the frame's top-left corner at 220, 117.
# Usage: outer_size_x11.sh PROGRAM
set -euo pipefail

program=$1
readonly caption=' Velmora 2006 version 1'
readonly want="789x541+220+117"

source "$(dirname "$0")/x11_session.sh"
start_x 1280x1024
start_program "$program"

wait_for 30 find_client "$caption\"" || fail "the window did not appear"

# The window manager reports the frame around the client in _NET_FRAME_EXTENTS.
wait_for 15 frame_known "$client" || fail "no frame reported for window $client"

measure() {
    measure_outer "$client" && [ "$outer" = "$want" ]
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
