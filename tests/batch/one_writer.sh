#!/bin/bash
# SPDX-License-Identifier: MIT
# One run at a time writes FILE.partial of --csv FILE: a second run of the same
# outputs, or a second --resume of one partial file, started while the first writes it
# is refused at once, in one line that names the first run's process, with exit
# status 2 and nothing touched; the first then ends as if it had been alone. No timing:
# the first run is held by its --summary, a FIFO that nobody reads yet, which it opens
# after it has locked the partial file and before it plays; the test waits for the lock
# to show in /proc/locks.
# Usage: one_writer.sh VELMORA_BATCH
set -u
batch=$1
dir=$(mktemp -d)
first=
cleanup() {
  [ -n "$first" ] && kill -9 "$first" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$dir"
options=(--population 'C=5,D=20;TT=25' --games 3000 --every 10 --replicates 2 --seed 4 --csv out.csv --summary fifo)

# The reference: the same command alone, in a folder of its own (the printed table names
# the summary file, a plain file of the same name there).
mkdir ref
(cd ref && "$batch" "${options[@]}" >out.txt 2>err.txt) || fail "the reference run failed: $(cat ref/err.txt)"

# wait_for WHAT COMMAND...: polls COMMAND until it succeeds, for at most 120 s.
wait_for() {
  local what=$1 i
  shift
  for ((i = 0; i < 1200; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  fail "waited 120 s for $what"
}
# Some process holds a lock on out.csv.partial.
partial_locked() {
  [ -e out.csv.partial ] && grep -q ":$(stat -c %i out.csv.partial) " /proc/locks
}

# contend CASE [--resume]: the first run, held at its FIFO; the second, refused; then
# the first goes on, and its files are the reference's.
contend() {
  local name=$1 status
  shift
  mkfifo fifo
  "$batch" "${options[@]}" "$@" >first.txt 2>first-err.txt &
  first=$!
  wait_for "$name: the first run to lock out.csv.partial" partial_locked
  cp out.csv.partial before.partial
  timeout -k 5 60 "$batch" "${options[@]}" "$@" >second.txt 2>second-err.txt
  status=$?
  [ "$status" -eq 2 ] || fail "$name: the second run's exit status $status, expected 2 ($(cat second-err.txt))"
  local said
  said=$(cat second-err.txt)
  [ "$said" = "velmora-batch: --csv: 'out.csv.partial' is being written by process $first; wait for it to end, or stop it and go on with --resume" ] \
    || fail "$name: the second run said: $said"
  [ -s second.txt ] && fail "$name: the second run printed $(cat second.txt)"
  kill -0 "$first" 2>/dev/null || fail "$name: the first run ended before its FIFO was read: $(cat first-err.txt)"
  cmp -s before.partial out.csv.partial || fail "$name: the second run changed out.csv.partial"
  timeout 120 cat fifo >summary.csv || fail "$name: the first run never opened its FIFO"
  wait "$first"
  status=$?
  first=
  [ "$status" -eq 0 ] || fail "$name: the first run's exit status $status: $(cat first-err.txt)"
  cmp -s out.csv ref/out.csv || fail "$name: the rows differ from a run alone"
  cmp -s summary.csv ref/fifo || fail "$name: the summary differs from a run alone"
  cmp -s first.txt ref/out.txt || fail "$name: the printed table differs from a run alone"
  [ -e out.csv.partial ] && fail "$name: out.csv.partial is still there"
  rm -f fifo before.partial second.txt second-err.txt
}

contend "two runs"
rm out.csv
# A partial file as a kill leaves it: one unit of the four and a cut row of the next.
{ head -n 302 ref/out.csv; sed -n 303p ref/out.csv | head -c 40; } >out.csv.partial
contend "two --resume runs" --resume
grep -q "^velmora-batch: resuming from 'out.csv.partial': 1 of 4 replicates kept, 3 to play" first-err.txt \
  || fail "the first --resume said: $(cat first-err.txt)"
echo "PASS: one run at a time writes a partial file"
