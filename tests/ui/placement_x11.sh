#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts the program with --companion on virtual X servers of several sizes, at several
# scales (QT_SCALE_FACTOR, 1 to 2), under a real window manager (openbox), and checks that every
# window, frame included, lies inside the screen, and that the companion is at least its
# smallest size, below which its panels would be squeezed rather than scrolled. The main
# window keeps its laid-out size: where that is taller than the screen (789 x 541 at
# scale 1.5 is 812 pixels high) its top-left corner must still lie inside.
#
# At scale 1 it also checks that a class sees both windows: on 1280 x 800, 1366 x 768 and
# 1920 x 1080 the two frames do not overlap; on 1024 x 768 the companion covers neither
# the board nor the Control panel. With VELMORA_SCREENSHOTS=FOLDER set, it saves the
# screen at 1280 x 800 and 1024 x 768 after Lesson 1's run there, and at 1920 x 1080
# with --letters --palette okabe-ito (the guide's pictures).
# Usage: placement_x11.sh PROGRAM
set -euo pipefail

program=$1
shots=${VELMORA_SCREENSHOTS:-}
source "$(dirname "$0")/x11_session.sh"

# Outer geometry WxH+X+Y, in `g_w`, `g_h`, `g_x`, `g_y`.
split_geometry() {
    [[ $1 =~ ^([0-9]+)x([0-9]+)\+(-?[0-9]+)\+(-?[0-9]+)$ ]] || return 1
    g_w=${BASH_REMATCH[1]} g_h=${BASH_REMATCH[2]} g_x=${BASH_REMATCH[3]} g_y=${BASH_REMATCH[4]}
}

# Whether geometry $1 lies inside a screen of $2 x $3; with "corner" as $4, only its
# top-left corner where the window is larger than the screen.
inside() {
    split_geometry "$1" || return 1
    ((g_x >= 0 && g_y >= 0)) || return 1
    if [ "${4:-}" = corner ]; then
        ((g_w > $2 || g_x + g_w <= $2)) && ((g_h > $3 || g_y + g_h <= $3))
    else
        ((g_x + g_w <= $2 && g_y + g_h <= $3))
    fi
}

# Whether rectangles WxH+X+Y $1 and $2 share a pixel.
overlap() {
    split_geometry "$1" || return 1
    local ax=$g_x ay=$g_y aw=$g_w ah=$g_h
    split_geometry "$2" || return 1
    ((ax < g_x + g_w && g_x < ax + aw && ay < g_y + g_h && g_y < ay + ah))
}

# The rectangle W x H at X, Y of the main window's client area, on the screen, as WxH+X+Y.
on_screen() {
    echo "$1x$2+$((main_client_x + $3))+$((main_client_y + $4))"
}

# Every screen at every usual scale, and scale 2 on a screen where the main window
# itself fits at that scale (1578 x 1082 plus its frame).
cases=("1024x768 1")
for screen in 1280x800 1366x768 1920x1080; do
    for scale in 1 1.25 1.5; do cases+=("$screen $scale"); done
done
cases+=("2560x1440 2")
lesson=(--seed 711228423 --population C=5,D=10,TT=10 --games 100k --evolve --render off)

failures=0
for case in "${cases[@]}"; do
        read -r screen scale <<<"$case"
        width=${screen%x*} height=${screen#*x}
        start_x "$screen"
        shot="" cues=()
        if [ -n "$shots" ] && [ "$scale" = 1 ] && { [ "$screen" = 1280x800 ] || [ "$screen" = 1024x768 ]; }; then
            shot="$shots/companion-$screen.png"
        elif [ -n "$shots" ] && [ "$scale" = 1 ] && [ "$screen" = 1920x1080 ]; then
            shot="$shots/letters-$screen.png" cues=(--letters --palette okabe-ito)
        fi
        if [ -n "$shot" ]; then
            QT_SCALE_FACTOR=$scale start_program "$program" "${lesson[@]}" "${cues[@]}" --companion
        else
            QT_SCALE_FACTOR=$scale start_program "$program" --companion
        fi
        wait_for 30 find_client " Velmora 2006 version 1\"" || fail "$screen at $scale: no main window"
        main=$client
        wait_for 30 find_client "Velmora companion" || fail "$screen at $scale: no companion window"
        companion=$client

        # Both settle once the window manager has framed them: wait until they lie inside.
        settled() {
            measure_outer "$main" && main_outer=$outer || return 1
            measure_outer "$companion" && companion_outer=$outer || return 1
            inside "$main_outer" "$width" "$height" corner && inside "$companion_outer" "$width" "$height"
        }
        main_outer="" companion_outer=""
        if ! wait_for 15 settled; then
            echo "FAIL: $screen at scale $scale: main window $main_outer, companion $companion_outer" >&2
            failures=$((failures + 1))
        fi
        # The companion's client area is at least the smallest size it asks for.
        hints=$(xprop -id "$companion" WM_NORMAL_HINTS)
        min=$(sed -n 's/.*program specified minimum size: \([0-9]*\) by \([0-9]*\).*/\1 \2/p' <<<"$hints")
        read -r min_w min_h <<<"$min"
        if [ -z "$min" ] || ((inner_w < min_w || inner_h < min_h)); then
            echo "FAIL: $screen at scale $scale: companion ${inner_w}x${inner_h}, smallest ${min:-unknown}" >&2
            failures=$((failures + 1))
        fi
        # Both in view: where the main window's client area and its panels are.
        if [ "$scale" = 1 ]; then
            measure_outer "$main"
            split_geometry "$outer"
            main_client_x=$((g_x + extents[0])) main_client_y=$((g_y + extents[2]))
            if [ "$screen" = 1024x768 ]; then
                board=$(on_screen 501 501 0 0)
                control=$(on_screen 249 185 520 176)
                if overlap "$companion_outer" "$board" || overlap "$companion_outer" "$control"; then
                    echo "FAIL: $screen: the companion $companion_outer covers the board $board or the Control panel $control" >&2
                    failures=$((failures + 1))
                fi
            elif overlap "$companion_outer" "$main_outer"; then
                echo "FAIL: $screen: the companion $companion_outer overlaps the main window $main_outer" >&2
                failures=$((failures + 1))
            fi
            if [ "$screen" = 1920x1080 ] && [ "$main_outer" != "789x541+220+117" ]; then
                echo "FAIL: $screen: the main window left its place: $main_outer" >&2
                failures=$((failures + 1))
            fi
        fi
        if [ -n "$shot" ]; then
            # Lesson 1's run (F9 in the companion, which has the focus), then the screen.
            # The run takes well under a second; the pause only lets the charts draw.
            xdotool key --window "$companion" F9
            sleep 3
            import -window root "$shot"
        fi
        echo "$screen at scale $scale: main window $main_outer, companion $companion_outer"
        stop_all
done
((failures == 0)) || fail "$failures of ${#cases[@]} screens"
echo "PASS: every window inside its screen"
