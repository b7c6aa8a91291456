#!/bin/bash
# Joins the parts of the array job into sweep.csv: the header of the first part,
# then the rows of every part in replicate order.
#SBATCH --job-name=velmora-merge
#SBATCH --output=velmora-merge-%j.out
set -euo pipefail
{ head -n 1 parts/part-0.csv; for i in 0 1 2 3; do tail -n +2 "parts/part-$i.csv"; done; } > sweep.csv.tmp
mv sweep.csv.tmp sweep.csv
