#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lesson 1's run in the companion window, read through AT-SPI on a real accessibility
# bus, as a screen reader reads it (accessibility_tree.py): on a virtual X server under
# openbox, with a D-Bus session bus and the AT-SPI bus launcher of its own, each started
# here and stopped by pid.
# Usage: accessibility_x11.sh PROGRAM
set -euo pipefail

program=$1
here=$(dirname "$0")
source "$here/x11_session.sh"

start_x 1920x1080

# The session bus writes its address once it accepts clients.
dbus-daemon --session --nofork --nosyslog --print-address=3 3>"$work/bus" >"$work/dbus.log" 2>&1 &
pids+=($!)
wait_for 15 test -s "$work/bus" || fail "the D-Bus session bus did not start"
export DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
# The launcher starts the accessibility bus (and its registry) in XDG_RUNTIME_DIR, which
# x11_session.sh made the test's own; it stops them as it ends.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/at-spi.log" 2>&1 &
pids+=($!)
a11y_bus_up() { dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1; }
wait_for 15 a11y_bus_up || fail "the accessibility bus did not start"

QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 start_program "$program" \
    --seed 711228423 --population C=5,D=10,TT=10 --games 100k --evolve --render off --companion
wait_for 30 find_client "Velmora companion" || fail "no companion window"
# Run, as F9 in the companion does; the reader waits for the run's verdict.
xdotool key --window "$client" F9
/usr/bin/python3 "$here/accessibility_tree.py" || fail "the companion as a screen reader reads it"
echo "PASS: the companion's figures read through AT-SPI"
