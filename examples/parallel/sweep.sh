#!/bin/bash
# The experiment on this machine's cores: one job per replicate, then the parts are
# joined into sweep.csv. Run it from the folder the results should go to. Run it
# again after a failure: only the jobs that failed or never ran are played again.
set -euo pipefail
mkdir -p parts
seq 0 3 | parallel --will-cite --joblog parts/joblog --resume-failed \
    velmora-batch --games 100000 --evolve --seed 42 --replicates 4 \
    --replicate-index {} --threads 1 --csv parts/part-{}.csv '>' /dev/null
{ head -n 1 parts/part-0.csv; for i in 0 1 2 3; do tail -n +2 "parts/part-$i.csv"; done; } > sweep.csv.tmp
mv sweep.csv.tmp sweep.csv
