#!/bin/bash
# SPDX-License-Identifier: MIT
# Checks that the parts make up the whole experiment and writes its CSV, summary and
# chart, as one process playing it all would; the summary table goes to the job's
# output file. Refuses (exit 2, naming the missing unit) when a task's part is missing.
#SBATCH --job-name=velmora-merge
#SBATCH --output=velmora-merge-%j.out
set -euo pipefail
velmora-batch merge parts/part-*.csv --csv sweep.csv --summary summary.csv --svg sweep.svg
