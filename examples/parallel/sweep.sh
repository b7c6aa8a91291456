#!/bin/bash
# SPDX-License-Identifier: MIT
# The experiment in 8 tasks run by GNU parallel, then merged. Run it from the folder
# the results should go to. After a failure, run it again: only the tasks that failed
# or never ran are played again (the job log parts/joblog remembers the others), and
# a task that was interrupted goes on from the replicates it finished (--resume).
set -euo pipefail
tasks=8
mkdir -p parts
seq 0 $((tasks - 1)) | parallel --will-cite --joblog parts/joblog --resume-failed \
    velmora-batch --population-grid 5 --grid-letters C,D,TT --evolve \
    --games 50000 --every 500 --replicates 8 --seed 42 \
    --task-index {} --task-count $tasks --threads 1 --csv parts/part-{}.csv --resume '>' /dev/null
velmora-batch merge parts/part-*.csv --csv sweep.csv --summary summary.csv --svg sweep.svg
