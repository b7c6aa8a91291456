#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# At QT_SCALE_FACTOR=1.25, where the areas a paint covers end between two device pixels,
# the board after an Evolve run (the tokens laid out by score every 100 games, leaving
# the cells where they stood) shows every grid line a full repaint shows: on a virtual X
# server under openbox, the window as painted game by game against the same window
# painted whole again (unmapped and mapped). The line of the last game, which the full
# repaint wipes, may differ; a grid pixel may not.
# Usage: grid_scaled_x11.sh PROGRAM
set -euo pipefail

program=$1
source "$(dirname "$0")/x11_session.sh"

start_x 1280x1024
QT_SCALE_FACTOR=1.25 start_program "$program" --seed 7 --population C=5,D=10,TT=10 --games 1k --evolve
wait_for 30 find_client " Velmora 2006 version 1\"" || fail "no main window"
main=$client
wait_for 15 frame_known "$main" || fail "no frame for the main window"

# The run starts: the window's picture changes from the one it opened with.
sleep 1
import -window "$main" "$work/opened.png"
xdotool key --window "$main" F9
started() {
    import -window "$main" "$work/painted.png"
    ! cmp -s "$work/opened.png" "$work/painted.png"
}
wait_for 60 started || fail "the run did not start"
# Whether the grid pixels of $1 that a full repaint makes sky blue are grey in $2.
missing_grid() {
    convert "$1" -fill black +opaque '#A6CAF0' -fill white -opaque '#A6CAF0' "$work/grid.png"
    convert "$2" -fill black +opaque '#808080' -fill white -opaque '#808080' "$work/grey.png"
    convert "$work/grid.png" "$work/grey.png" -compose multiply -composite -colorspace gray \
        -format '%[fx:round(mean*w*h)]' info:
}
# The window's picture stops changing once the run has ended (a run of 1,000 rendered
# games takes a few seconds, more on a loaded machine).
steady() {
    sleep 1
    import -window "$main" "$work/next.png"
    if cmp -s "$work/painted.png" "$work/next.png"; then
        return 0
    fi
    mv "$work/next.png" "$work/painted.png"
    return 1
}
wait_for 120 steady || fail "the window kept changing"

xdotool windowunmap --sync "$main"
xdotool windowmap --sync "$main"
import -window "$main" "$work/whole.png"
repainted() {
    sleep 1
    import -window "$main" "$work/whole.png"
    ! cmp -s "$work/whole.png" "$work/painted.png"
}
wait_for 30 repainted || true # with nothing missing, the only change is the game's line
missing=$(missing_grid "$work/whole.png" "$work/painted.png")
[ "$missing" -eq 0 ] || fail "$missing grid pixels missing where tokens stood"
echo "PASS: every grid line after the Evolve run at scale 1.25"
