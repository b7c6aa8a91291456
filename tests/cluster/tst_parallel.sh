#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs the GNU parallel example script and compares its merged result with the
# one-process run of the same experiment; then makes one of its jobs fail and checks
# that the script stops before merging and that running it again mends the result.
#
# Usage: tst_parallel.sh BATCH_DIR SOURCE_DIR
#   BATCH_DIR   the folder holding the built velmora-batch
#   SOURCE_DIR  the project's root (examples/ and docs/clusters.md)

batch_dir=$(realpath "$1")
src=$(realpath "$2")
source "$src/tests/cluster/common.sh"
export PATH="$batch_dir:$PATH"
script=$src/examples/parallel/sweep.sh

linked_in_guide "$script"
one_process_run "$work/one"
say "one-process run done"

# ---- 1. The script as a user runs it
mkdir "$work/run"
(cd "$work/run" && timeout 60 "$script") > "$work/run/stdout.txt" 2> "$work/run/stderr.txt" \
    || fail "the parallel script failed; read $work/run/stderr.txt"
same_results "parallel script" "$work/one" "$work/run" "$work/run/stdout.txt"
say "parallel script: same CSV, summary and chart as the one-process run"

# ---- 2. A task that fails: no merged result; running the script again mends it
mkdir -p "$work/fail/parts/part-2.csv" # a folder where task 2 writes its part
if (cd "$work/fail" && timeout 60 "$script") > "$work/fail/stdout-1.txt" 2> "$work/fail/stderr-1.txt"; then
    fail "the parallel script succeeded although task 2 could not write its part"
fi
no_output "$work/fail"
grep -q 'part-2.csv' "$work/fail/stderr-1.txt" \
    || fail "the failed task's message does not name its part; read $work/fail/stderr-1.txt"
say "one failed task: the script stopped before merging"

rmdir "$work/fail/parts/part-2.csv"
(cd "$work/fail" && timeout 60 "$script") > "$work/fail/stdout-2.txt" 2> "$work/fail/stderr-2.txt" \
    || fail "the parallel script failed when run again; read $work/fail/stderr-2.txt"
# The job log: a header, the eight first tasks, then the one task played again.
mapfile -t joblog < "$work/fail/parts/joblog"
((${#joblog[@]} == 10)) || fail "the job log has ${#joblog[@]} lines, not 10; read $work/fail/parts/joblog"
[[ ${joblog[9]} == *"--task-index 2 "* ]] \
    || fail "the task played again is not task 2; read $work/fail/parts/joblog"
same_results "parallel script run again" "$work/one" "$work/fail" "$work/fail/stdout-2.txt"
say "run again: only task 2 played again, same CSV, summary and chart as the one-process run"
