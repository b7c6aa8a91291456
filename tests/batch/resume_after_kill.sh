#!/bin/bash
# SPDX-License-Identifier: MIT
# A run that is killed at random moments and resumed each time must end with the files
# of a run that was never interrupted, byte for byte: 20 times SIGKILL (nothing tidied
# up; a cut row or half a unit may be left), then SIGINT and SIGTERM (the run stops,
# keeps its finished replicates and says how to go on). A sweep on 2 threads with a
# sample after every game, so that rows are being written at every moment.
# Usage: resume_after_kill.sh VELMORA_BATCH
set -u
batch=$1
dir=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
options=(--population-grid 5 --grid-letters C,D,TT --games 15000 --every 1 --replicates 2 --threads 2 --evolve --seed 7)
files=(--csv sweep.csv --summary summary.csv --svg sweep.svg)
mkdir "$dir/ref" "$dir/run"

start=$(date +%s%N)
(cd "$dir/ref" && "$batch" "${options[@]}" "${files[@]}" >out.txt) || fail "the uninterrupted run failed"
ms=$((($(date +%s%N) - start) / 1000000 + 1))
echo "uninterrupted run: $ms ms"

cd "$dir/run"
# Starts a resumed run, sends $1 at a random moment within a twelfth of the whole
# run's length (so that the 20 kills fall all along the run), and waits for it;
# returns its exit status. A run that finished first ends the loop.
interrupt() {
  "$batch" "${options[@]}" "${files[@]}" --resume >out.txt 2>err.txt &
  pid=$!
  if [ "$1" != KILL ]; then
    # Before main() no handler is there yet (a sanitizer's start-up takes a while):
    # SIGINT and SIGTERM come once the run is under way, its partial file growing.
    local size0 tries=0
    size0=$(stat -c %s sweep.csv.partial 2>/dev/null || echo 0)
    while [ "$(stat -c %s sweep.csv.partial 2>/dev/null || echo 0)" -le "$size0" ] && [ $tries -lt 500 ] &&
      kill -0 "$pid" 2>/dev/null; do
      sleep 0.01
      tries=$((tries + 1))
    done
  fi
  local wait=$(($(od -An -N2 -tu2 /dev/urandom) % (ms / 12 + 1)))
  sleep "$((wait / 1000)).$(printf %03d $((wait % 1000)))"
  kill "-$1" "$pid" 2>/dev/null
  { wait "$pid"; } 2>/dev/null # without the shell's "Killed"
  local status=$?
  last=$pid
  pid=
  return $status
}

kills=0
for i in $(seq 20); do
  [ -e sweep.csv ] && break
  interrupt KILL
  kills=$((kills + 1))
  grep -q "^velmora-batch: --" err.txt && fail "after kill $i: $(cat err.txt)"
done
for sig in INT TERM INT TERM; do
  [ -e sweep.csv ] && break
  # A kill -9 between the renames at the end may have left a chart and summary beside a
  # complete partial file; what this run leaves is what counts.
  rm -f sweep.svg summary.csv
  interrupt "$sig"
  status=$?
  if [ ! -e sweep.csv ]; then
    expected=$([ "$sig" = INT ] && echo 130 || echo 143)
    [ "$status" -eq "$expected" ] || fail "SIG$sig: exit status $status, expected $expected: $(cat err.txt)"
    grep -q "interrupted by SIG$sig: .* replicates are kept in 'sweep.csv.partial'" err.txt ||
      fail "SIG$sig: no word of what was kept: $(cat err.txt)"
    grep -q -- "--resume$" err.txt || fail "SIG$sig: no command to go on with: $(cat err.txt)"
    [ -e sweep.svg ] || [ -e summary.csv ] && fail "SIG$sig: a chart or summary of a run that did not finish"
    # A kill -9 before may have left temporaries of its own; this run must leave none.
    ls ./*.tmp."$last".* >/dev/null 2>&1 && fail "SIG$sig: temporary files left: $(ls)"
  fi
done
if [ ! -e sweep.csv ]; then
  "$batch" "${options[@]}" "${files[@]}" --resume >out.txt 2>err.txt || fail "the last resume failed: $(cat err.txt)"
fi
for f in sweep.csv summary.csv sweep.svg out.txt; do
  cmp -s "$dir/ref/$f" "$f" || fail "$f differs from the uninterrupted run's after $kills kills"
done
[ -e sweep.csv.partial ] && fail "the partial file is left after the run finished"
[ "$kills" -eq 20 ] || fail "the run finished after $kills kills, before the 20th"
echo "PASS: resumed after $kills kills and the other signals, the files are the same"
