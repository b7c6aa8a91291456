#!/bin/bash
# Runs the GNU parallel example script and compares its merged result with the
# one-process run of the same experiment; then makes one of its jobs fail and checks
# that the script stops before merging and that running it again mends the result.
#
# Usage: tst_parallel.sh BATCH_DIR SOURCE_DIR
#   BATCH_DIR   the folder holding the built velmora-batch
#   SOURCE_DIR  the project's root (examples/ and README.md)

batch_dir=$(realpath "$1")
src=$(realpath "$2")
source "$src/tests/cluster/common.sh"
export PATH="$batch_dir:$PATH"
script=$src/examples/parallel/sweep.sh

# ---- the same experiment in one process
mkdir "$work/one"
(cd "$work/one" \
    && velmora-batch --games 100000 --evolve --seed 42 --replicates 4 --threads 1 \
        --csv sweep.csv > summary.txt)
say "one-process run done"

# ---- 1. The script as a user runs it
mkdir "$work/run"
(cd "$work/run" && timeout 60 "$script") > "$work/run/output.txt" 2>&1 \
    || fail "the parallel script failed; read $work/run/output.txt"
same_file "merged CSV" "$work/one/sweep.csv" "$work/run/sweep.csv"
say "parallel script: same CSV as the one-process run"

# ---- 2. A job that fails: no merged result; running the script again mends it
mkdir -p "$work/fail/parts/part-2.csv" # a folder where job 2 writes its part
if (cd "$work/fail" && timeout 60 "$script") > "$work/fail/output-1.txt" 2>&1; then
    fail "the parallel script succeeded although job 2 could not write its part"
fi
[[ ! -e $work/fail/sweep.csv ]] || fail "a merged CSV appeared although job 2 failed"
grep -q 'part-2.csv' "$work/fail/output-1.txt" \
    || fail "the failed job's message does not name its part; read $work/fail/output-1.txt"
say "one failed job: the script stopped before merging"

rmdir "$work/fail/parts/part-2.csv"
(cd "$work/fail" && timeout 60 "$script") > "$work/fail/output-2.txt" 2>&1 \
    || fail "the parallel script failed when run again; read $work/fail/output-2.txt"
# The job log: a header, the four first jobs, then the one job played again.
mapfile -t joblog < "$work/fail/parts/joblog"
((${#joblog[@]} == 6)) || fail "the job log has ${#joblog[@]} lines, not 6; read $work/fail/parts/joblog"
[[ ${joblog[5]} == *"--replicate-index 2 "* ]] \
    || fail "the job played again is not job 2; read $work/fail/parts/joblog"
same_file "merged CSV after running the script again" "$work/one/sweep.csv" "$work/fail/sweep.csv"
say "run again: only job 2 played again, same CSV as the one-process run"
