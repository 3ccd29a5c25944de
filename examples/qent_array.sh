#!/usr/bin/env bash
#SBATCH --job-name=qent
#SBATCH --cpus-per-task=4
#SBATCH --output=logs/qent-%A_%a.out
# One task of a Slurm job array: runs QENT on one image of a list and writes
# its feature file beside it, IMAGE.raw -> IMAGE_features.txt.
#
# usage: sbatch --array=0-$((N - 1))%20 qent_array.sh LIST MASK X-SIZE Y-SIZE STEP WINDOW-X WINDOW-Y T
#
#   LIST    a text file with N lines, one RAW image's path on each; array
#           task i takes line i (counting from 0)
#   MASK    the class mask of every image (all images have its size)
#   X-SIZE Y-SIZE STEP WINDOW-X WINDOW-Y T   as for QENT itself
#
# The tool is QENT on the PATH, or the program that $QENT names (sbatch
# passes the environment on).  A task whose image fails ends with QENT's exit
# status, its log names the image, and the other tasks of the array still run.
set -euo pipefail

usage() {
  echo "usage: sbatch --array=0-\$((N - 1)) qent_array.sh LIST MASK X-SIZE Y-SIZE STEP WINDOW-X WINDOW-Y T" >&2
  exit 2
}

[ $# -eq 8 ] || usage
list=$1
shift
[ -n "${SLURM_ARRAY_TASK_ID:-}" ] || { echo "qent_array.sh: not a task of a job array (submit with sbatch --array)" >&2; exit 2; }
task=$SLURM_ARRAY_TASK_ID
qent=${QENT:-QENT}

mapfile -t images <"$list"
if [ "$task" -ge ${#images[@]} ] || [ -z "${images[$task]}" ]; then
  echo "qent_array.sh: task $task: $list has no image on line $task (counting from 0)" >&2
  exit 2
fi
image=${images[$task]}
features=${image%.raw}_features.txt

status=0
"$qent" "$image" "$features" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  # The tool's own message may end without a line end.
  printf '\nqent_array.sh: task %s: %s: QENT failed with status %s\n' "$task" "$image" "$status" >&2
fi
exit "$status"
