#!/bin/bash
# One task of an array job: task i plays replicate i of the experiment and writes
# parts/part-i.csv in the folder sbatch was called from.
#SBATCH --job-name=velmora-sweep
#SBATCH --array=0-3
#SBATCH --cpus-per-task=1
#SBATCH --output=velmora-sweep-%A_%a.out
set -euo pipefail
mkdir -p parts
velmora-batch --games 100000 --evolve --seed 42 --replicates 4 \
    --replicate-index "$SLURM_ARRAY_TASK_ID" --threads 1 \
    --csv "parts/part-$SLURM_ARRAY_TASK_ID.csv" > /dev/null
