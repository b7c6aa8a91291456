#!/bin/bash
# SPDX-License-Identifier: MIT
# Submits the array job, then the merge as a job that starts only once every task
# of the array has succeeded. Run it from the folder the results should go to.
set -euo pipefail
here=$(dirname "$0")
array=$(sbatch --parsable "$here/sweep.sbatch")
array=${array%%;*}
merge=$(sbatch --parsable --dependency="afterok:$array" "$here/merge.sbatch")
merge=${merge%%;*}
echo "array job $array, merge job $merge"
