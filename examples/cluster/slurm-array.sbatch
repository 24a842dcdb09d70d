#!/bin/sh
# A Slurm job array that searches the nonce range [START, END): task i of an
# array of N tasks (--array=0-<N-1>) searches the i-th of N contiguous parts
# with vel-pow-controller, which uses every core of its node (hence
# --exclusive). Every solution is reported (a continuous search).
#
#   HEADER=<hex> TARGET=<hex> START=0 END=4294967296 sbatch --array=0-15 slurm-array.sbatch
#
# sbatch passes the submitting shell's environment on, so HEADER, TARGET,
# START and END reach every task. Each task writes its solutions and a last
# "EXHAUSTED" to vel-pow-<job>_<task>.out, and its notes (workers, rates,
# UNSEARCHED ranges of a task that failed) to vel-pow-<job>_<task>.err; a
# failed task ends with a non-zero status, which sacct and the job's state
# show. The merged result, once the array is done:
#
#   cat vel-pow-<job>_*.out | grep '^SOLVED' | sort -n -k 2
#   grep -L '^EXHAUSTED$' vel-pow-<job>_*.out     # parts to search again, if any
#
#SBATCH --job-name=vel-pow
#SBATCH --output=vel-pow-%A_%a.out
#SBATCH --error=vel-pow-%A_%a.err
#SBATCH --exclusive
#SBATCH --nodes=1
# A limit of a day per task: set it to what one part takes on your nodes
# (many clusters refuse a job without one, or give it a short default).
#SBATCH --time=1-00:00:00
set -eu
: "${HEADER:?set HEADER}" "${TARGET:?set TARGET}" "${START:?set START}" "${END:?set END}"
# The array's own bounds say how many parts there are (a step other than 1
# is not supported).
parts=$((SLURM_ARRAY_TASK_MAX - SLURM_ARRAY_TASK_MIN + 1))
index=$((SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN))
first=$((START + index * (END - START) / parts))
end=$((START + (index + 1) * (END - START) / parts))
echo "task $SLURM_ARRAY_TASK_ID of job $SLURM_ARRAY_JOB_ID: nonces [$first, $end) on $(hostname)" >&2
exec vel-pow-controller --header "$HEADER" --target "$TARGET" --start "$first" --end "$end" --continuous </dev/null
