#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs the Slurm example scripts on a real single-node Slurm cluster of this machine
# (munged, slurmctld and slurmd with their own key, configuration and folders) and
# compares the merged result with the one-process run of the same experiment.
#
# Usage: tst_slurm.sh BATCH_DIR SOURCE_DIR
#   BATCH_DIR   the folder holding the built velmora-batch
#   SOURCE_DIR  the project's root (examples/ and docs/clusters.md)

if (($(id -u) != 0)); then
    echo "SKIP: the Slurm daemons must run as root (as in CI)"
    exit 77
fi
batch_dir=$(realpath "$1")
src=$(realpath "$2")
source "$src/tests/cluster/common.sh"
export PATH="$batch_dir:$PATH"
examples=$src/examples/slurm

# ---- munge: the authentication every Slurm message carries
mkdir -m 755 "$work/munge"
mungekey --create --keyfile="$work/munge/munge.key" > /dev/null
munge_socket=$work/munge/munge.socket
# In the foreground munged logs to standard error only.
start_daemon munged "$work/munged.stderr" munged --foreground \
    --key-file="$work/munge/munge.key" --socket="$munge_socket" \
    --pid-file="$work/munge/munged.pid" --seed-file="$work/munge/munged.seed"
munge_works() { munge --socket="$munge_socket" --no-input | unmunge --socket="$munge_socket"; }
wait_until 10 "munged to answer" "$work/munged.stderr" munge_works

# ---- slurm.conf: this host as the only node, with its real processors
port_free() { ! (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }
for ((try = 0; ; try++)); do
    ctld_port=$((20000 + RANDOM % 20000))
    slurmd_port=$((ctld_port + 1))
    port_free "$ctld_port" && port_free "$slurmd_port" && break
    ((try < 50)) || fail "found no two free ports next to each other"
done
# "NodeName=HOST CPUs=.. Boards=.. SocketsPerBoard=.. CoresPerSocket=.. ThreadsPerCore=..",
# HOST being the short host name by which slurmd and slurmctld know themselves.
node_line=$(slurmd -C | head -n 1 | sed -e 's/ RealMemory=[0-9]*//')
[[ $node_line =~ ^NodeName=([^ ]+)\ CPUs=[0-9]+\  ]] || fail "slurmd -C printed an unexpected line: $node_line"
host=${BASH_REMATCH[1]}
mkdir -m 755 "$work/slurm" "$work/slurm/state" "$work/slurm/spool" "$work/slurm/tmp"
: > "$work/slurm/plugstack.conf"
export SLURM_CONF=$work/slurm/slurm.conf
cat > "$SLURM_CONF" << EOF
ClusterName=velmoratest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$munge_socket
CredType=cred/munge
StateSaveLocation=$work/slurm/state
SlurmdSpoolDir=$work/slurm/spool
TmpFS=$work/slurm/tmp
SlurmctldPidFile=$work/slurm/slurmctld.pid
SlurmdPidFile=$work/slurm/slurmd.pid
SlurmctldLogFile=$work/slurm/slurmctld.log
SlurmdLogFile=$work/slurm/slurmd.log
PlugStackConfig=$work/slurm/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SwitchType=switch/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
ReturnToService=2
MailProg=/bin/true
$node_line NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF

ctld_log=$work/slurm/slurmctld.log
slurmd_log=$work/slurm/slurmd.log
start_daemon slurmctld "$ctld_log" slurmctld -D
start_daemon slurmd "$slurmd_log" slurmd -D -N "$host"

# Cancels what is still queued, so that no job step outlives the daemons.
before_stop()
{
    local i try
    for i in "${!daemon_names[@]}"; do
        if [[ ${daemon_names[$i]} != slurmctld ]] || ! alive "${daemon_pids[$i]}"; then
            continue
        fi
        scancel --user=root > /dev/null 2>&1 || return 0
        for ((try = 0; try < 50; try++)); do
            [[ -z $(squeue -h -o %i 2> /dev/null) ]] && return 0
            sleep 0.2
        done
        echo "jobs still queued 10 s after scancel; read $ctld_log" >&2
    done
}

node_idle() { [[ $(sinfo -h -N -n "$host" -o %T) == idle ]]; }
wait_until 30 "the node to be idle in sinfo" "$slurmd_log and $ctld_log" node_idle
say "cluster up: node $host, ${node_line#* }"

linked_in_guide "$examples/sweep.sbatch" "$examples/merge.sbatch" "$examples/submit.sh"
one_process_run "$work/one"
say "one-process run done"

# no_jobs_left JOBID,...: none of these jobs is pending or running any more.
no_jobs_left()
{
    local out
    out=$(squeue -h -o %i -j "$1") && [[ -z $out ]]
}

# job_states JOBID: the state of the job, or of each task of an array, one a line.
job_states() { scontrol -o show job "$1" | sed -n 's/.* JobState=\([A-Z_]*\) .*/\1/p'; }

# submit FOLDER: runs the example's submit script there; sets array_job and merge_job.
submit()
{
    local out
    out=$(cd "$1" && "$examples/submit.sh")
    [[ $out =~ ^array\ job\ ([0-9]+),\ merge\ job\ ([0-9]+)$ ]] \
        || fail "submit.sh printed '$out', not 'array job N, merge job M'"
    array_job=${BASH_REMATCH[1]}
    merge_job=${BASH_REMATCH[2]}
}

# ---- 1. The array job and its dependent merge, as a user submits them
mkdir "$work/run"
submit "$work/run"
say "submitted array job $array_job and merge job $merge_job"
# The tasks first: were one to fail, the merge would wait for ever.
wait_until 90 "the tasks of array job $array_job to finish" "$ctld_log and $work/run/velmora-sweep-*.out" \
    no_jobs_left "$array_job"
states=$(job_states "$array_job" | sort | uniq -c | tr -s ' ')
[[ $states == " 8 COMPLETED" ]] || fail "array job $array_job ended as:$states; read $work/run/velmora-sweep-*.out"
wait_until 30 "merge job $merge_job to finish" "$ctld_log" no_jobs_left "$merge_job"
[[ $(job_states "$merge_job") == COMPLETED ]] \
    || fail "merge job $merge_job ended as $(job_states "$merge_job"); read $work/run/velmora-merge-$merge_job.out"
same_results "array job and merge" "$work/one" "$work/run" "$work/run/velmora-merge-$merge_job.out"
say "array job and merge: same CSV, summary and chart as the one-process run"

# ---- 2. A task that fails: the merge never starts; rerunning that task mends it
mkdir "$work/fail"
# While the partition is down no task can start, so task 2 is cancelled before it runs.
scontrol update PartitionName=test State=DOWN
submit "$work/fail"
scancel "${array_job}_2"
scontrol update PartitionName=test State=UP
say "submitted array job $array_job and merge job $merge_job, cancelled task ${array_job}_2"
wait_until 60 "the tasks of array job $array_job to finish" "$ctld_log" no_jobs_left "$array_job"
# Slurm drops a task cancelled while pending from the array's records, or shows it
# as CANCELLED.
states=$(scontrol -o show job "$array_job" \
    | sed -n 's/.* ArrayTaskId=\([0-9]*\) .* JobState=\([A-Z_]*\) .*/\1 \2/p' | sort -n | tr '\n' ' ')
[[ $states =~ ^"0 COMPLETED 1 COMPLETED "("2 CANCELLED ")?"3 COMPLETED 4 COMPLETED 5 COMPLETED 6 COMPLETED 7 COMPLETED "$ ]] \
    || fail "the tasks of array job $array_job ended as: $states; read $work/fail/velmora-sweep-*.out"
# What a user sees in squeue: the merge pending for a reason that never clears.
merge_never_runs() { [[ $(squeue -h -j "$merge_job" -o '%T %r') == 'PENDING DependencyNeverSatisfied' ]]; }
wait_until 30 "merge job $merge_job to show DependencyNeverSatisfied in squeue" "$ctld_log" merge_never_runs
[[ ! -e $work/fail/parts/part-2.csv ]] || fail "the cancelled task 2 wrote its part"
no_output "$work/fail"
# The merge script run by hand refuses, naming a unit of task 2.
status=0
(cd "$work/fail" && bash "$examples/merge.sbatch") > "$work/fail/manual-merge.txt" 2>&1 || status=$?
((status == 2)) || fail "a manual merge with part 2 missing exited with $status, not 2; read $work/fail/manual-merge.txt"
no_output "$work/fail"
missing=$(sed -n 's/.*no part holds replicate \([0-9]*\) of condition \([0-9]*\) .*/\1,\2/p' \
    "$work/fail/manual-merge.txt")
[[ -n $missing ]] || fail "the manual merge did not name the missing unit; read $work/fail/manual-merge.txt"
guide_shows "$ bash ~/velmora/examples/slurm/merge.sbatch"$'\n'"$(< "$work/fail/manual-merge.txt")"$'\n' \
    "the manual merge's message, $(< "$work/fail/manual-merge.txt")"
scancel "$merge_job"
say "merge job $merge_job stayed pending (DependencyNeverSatisfied); merging by hand: exit 2, unit (replicate,condition) $missing missing"

rerun=$(cd "$work/fail" && sbatch --parsable --array=2 "$examples/sweep.sbatch")
rerun=${rerun%%;*}
merge_job=$(cd "$work/fail" && sbatch --parsable --dependency="afterok:$rerun" "$examples/merge.sbatch")
merge_job=${merge_job%%;*}
wait_until 30 "task 2 rerun as job $rerun to finish" "$ctld_log" no_jobs_left "$rerun"
[[ $(job_states "$rerun") == COMPLETED ]] \
    || fail "task 2 rerun as job $rerun ended as $(job_states "$rerun"); read $work/fail/velmora-sweep-${rerun}_2.out"
wait_until 30 "merge job $merge_job to finish" "$ctld_log" no_jobs_left "$merge_job"
[[ $(job_states "$merge_job") == COMPLETED ]] \
    || fail "merge job $merge_job ended as $(job_states "$merge_job"); read $work/fail/velmora-merge-$merge_job.out"
# The unit the merge named missing is one of task 2's (quoted fields, which hold
# commas, are blanked before the columns are counted).
awk -F, -v unit="$missing" 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    { gsub(/"[^"]*"/, "-") }
    $col["replicate"] "," $col["condition"] == unit { found = 1; exit }
    END { exit !found }' "$work/fail/parts/part-2.csv" \
    || fail "the unit the merge named missing ($missing) is not in task 2's part"
same_results "merge after rerunning task 2" "$work/one" "$work/fail" "$work/fail/velmora-merge-$merge_job.out"
say "task 2 rerun alone and merged again: same CSV, summary and chart as the one-process run"

# ---- 3. A task requeued while it runs: it goes on from the replicates it finished
# The same experiment with 600 times the games (and samples as far apart, so the parts
# stay as small), so that task 2 runs for seconds and is caught while it runs: its 21
# replicates of 30 million games take about 3 s of one core at the sweep engine's
# 4 ns a game, and it keeps its first replicates after a fifth of that. A
# velmora-batch first in PATH (the jobs take the submitter's environment) passes the
# example's options on with --games 30000000 --every 1500000.
mkdir -p "$work/requeue/bin"
cat > "$work/requeue/bin/velmora-batch" << WRAPPER
#!/bin/bash
args=()
for a in "\$@"; do
  [[ \$a == 50000 ]] && a=30000000
  [[ \$a == 500 ]] && a=1500000
  args+=("\$a")
done
exec "$batch_dir/velmora-batch" "\${args[@]}"
WRAPPER
chmod +x "$work/requeue/bin/velmora-batch"
PATH="$work/requeue/bin:$PATH"
job=$(cd "$work/requeue" && sbatch --parsable --array=2 "$examples/sweep.sbatch")
job=${job%%;*}
partial=$work/requeue/parts/part-2.csv.partial
# A unit's last row carries its digest (before the six start_ counts that end every
# row): at least one whole replicate is kept by then.
some_kept() { [[ -f $partial ]] && grep -q -m 1 ',[0-9a-f]\{16\}\(,[0-9]\{1,2\}\)\{6\}$' "$partial"; }
wait_until 60 "task 2 (job ${job}_2) to finish a replicate" "$ctld_log" some_kept
scontrol requeue "${job}_2"
# Slurm holds a requeued batch job back for a while before it may start again (its
# begin time is set ahead); the test lets it start at once.
requeued() { [[ $(squeue -h -j "$job" -o %T) == PENDING ]]; }
wait_until 30 "job ${job}_2 to be pending again" "$ctld_log" requeued
scontrol update JobId="${job}_2" StartTime=now
say "requeued job ${job}_2 while it ran"
wait_until 120 "the requeued task 2 to finish" "$ctld_log" no_jobs_left "$job"
log=$work/requeue/velmora-sweep-${job}_2.out
[[ $(job_states "$job") == COMPLETED ]] || fail "the requeued task ended as $(job_states "$job"); read $log"
grep -q "interrupted by SIGTERM: [0-9]* of 21 replicates are kept in 'parts/part-2.csv.partial'" "$log" \
    || fail "the first run of task 2 did not say what it kept; read $log"
resumed=$(sed -n "s/.*resuming from 'parts\/part-2.csv.partial': \([0-9]*\) of 21 replicates kept, \([0-9]*\) to play.*/\1 \2/p" "$log")
[[ $resumed =~ ^([0-9]+)\ ([0-9]+)$ ]] || fail "the requeued task did not resume; read $log"
kept=${BASH_REMATCH[1]}
played=${BASH_REMATCH[2]}
((kept >= 1 && kept + played == 21)) || fail "the requeued task kept $kept and played $played of 21 replicates"
# The other tasks and the one-process run of the same experiment, here, 2 at a time.
printf '%s\n' 0 1 3 4 5 6 7 | (cd "$work/requeue" && xargs -P 2 -I{} velmora-batch \
    --population-grid 5 --grid-letters C,D,TT --evolve --games 50000 --every 500 --replicates 8 --seed 42 \
    --task-index {} --task-count 8 --threads 1 --csv "parts/part-{}.csv" > /dev/null) \
    || fail "playing the other tasks failed"
(cd "$work/requeue" && velmora-batch merge parts/part-*.csv --csv sweep.csv --summary summary.csv \
    --svg sweep.svg > merged.txt) || fail "merging the parts with the requeued task's failed"
mkdir -p "$work/requeue-one"
(cd "$work/requeue-one" && eval "$one_process_command" > stdout.txt)
same_results "requeued task" "$work/requeue-one" "$work/requeue" "$work/requeue/merged.txt"
say "task 2 requeued after $kept of its 21 replicates: it played the other $played; merged, the same files as one process"
