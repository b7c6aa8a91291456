#!/bin/bash
# SPDX-License-Identifier: MIT
# One task of an array job of 8: task i plays the i-th share of the experiment's
# units (condition, replicate) and writes parts/part-i.csv in the folder sbatch was
# called from. To rerun task i alone: sbatch --array=i sweep.sbatch
#
# A task stopped by its time limit, by preemption or by `scontrol requeue` keeps the
# replicates it finished in parts/part-i.csv.partial; requeued (--requeue), it goes on
# from there (--resume) and plays only the others. Its log is appended to, not
# replaced, so that it tells both runs.
#SBATCH --job-name=velmora-sweep
#SBATCH --array=0-7
#SBATCH --cpus-per-task=1
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --output=velmora-sweep-%A_%a.out
set -euo pipefail
mkdir -p parts
# --task-count is the size of the whole array, written out: a task rerun alone with
# --array=i sees SLURM_ARRAY_TASK_COUNT=1.
velmora-batch --population-grid 5 --grid-letters C,D,TT --evolve \
    --games 50000 --every 500 --replicates 8 --seed 42 \
    --task-index "$SLURM_ARRAY_TASK_ID" --task-count 8 --threads 1 \
    --csv "parts/part-$SLURM_ARRAY_TASK_ID.csv" --resume > /dev/null
