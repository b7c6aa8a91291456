#!/bin/bash
# Runs the Slurm example scripts on a real single-node Slurm cluster of this machine
# (munged, slurmctld and slurmd with their own key, configuration and folders) and
# compares the merged result with the one-process run of the same experiment.
#
# Usage: tst_slurm.sh BATCH_DIR SOURCE_DIR
#   BATCH_DIR   the folder holding the built velmora-batch
#   SOURCE_DIR  the project's root (examples/ and README.md)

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
host=$(hostname -s)
# "NodeName=host CPUs=.. Boards=.. SocketsPerBoard=.. CoresPerSocket=.. ThreadsPerCore=.."
node_line=$(slurmd -C | head -n 1 | sed -e 's/ RealMemory=[0-9]*//')
[[ $node_line == "NodeName=$host "* ]] || fail "slurmd -C printed an unexpected line: $node_line"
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
        [[ ${daemon_names[$i]} == slurmctld ]] && alive "${daemon_pids[$i]}" || continue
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

# ---- the same experiment in one process
mkdir "$work/one"
(cd "$work/one" \
    && velmora-batch --games 100000 --evolve --seed 42 --replicates 4 --threads 1 \
        --csv sweep.csv > summary.txt)
say "one-process run done"

# no_jobs_left JOBID...: none of these jobs is pending or running any more.
no_jobs_left()
{
    local ids=$1 out
    out=$(squeue -h -o %i -j "$ids") && [[ -z $out ]]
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
wait_until 60 "jobs $array_job and $merge_job to finish" "$ctld_log and $work/run/velmora-*.out" \
    no_jobs_left "$array_job,$merge_job"
states=$(job_states "$array_job" | sort | uniq -c | tr -s ' ')
[[ $states == " 4 COMPLETED" ]] || fail "array job $array_job ended as:$states; read $work/run/velmora-sweep-*.out"
[[ $(job_states "$merge_job") == COMPLETED ]] \
    || fail "merge job $merge_job ended as $(job_states "$merge_job"); read $work/run/velmora-merge-$merge_job.out"
same_file "merged CSV" "$work/one/sweep.csv" "$work/run/sweep.csv"
say "array job and merge: same CSV as the one-process run"

# ---- 2. A task that fails: the merge never starts; rerunning that task mends it
mkdir "$work/fail"
# Held in a partition that is down, no task can start before one is cancelled.
scontrol update PartitionName=test State=DOWN
submit "$work/fail"
scancel "${array_job}_2"
scontrol update PartitionName=test State=UP
say "submitted array job $array_job and merge job $merge_job, cancelled task ${array_job}_2"
wait_until 60 "the tasks of array job $array_job to finish" "$ctld_log" no_jobs_left "$array_job"
merge_never_runs() { scontrol -o show job "$merge_job" | grep -q ' Reason=DependencyNeverSatisfied '; }
wait_until 30 "merge job $merge_job to show DependencyNeverSatisfied" "$ctld_log" merge_never_runs
[[ $(job_states "$merge_job") == PENDING ]] || fail "merge job $merge_job is $(job_states "$merge_job"), not PENDING"
[[ ! -e $work/fail/sweep.csv ]] || fail "a merged CSV appeared although task 2 was cancelled"
[[ ! -e $work/fail/parts/part-2.csv ]] || fail "the cancelled task 2 wrote its part"
if (cd "$work/fail" && bash "$examples/merge.sbatch") > "$work/fail/manual-merge.txt" 2>&1; then
    fail "a manual merge succeeded with part 2 missing"
fi
[[ ! -e $work/fail/sweep.csv ]] || fail "the failed manual merge left sweep.csv"
scancel "$merge_job"
say "merge job $merge_job stayed pending (DependencyNeverSatisfied); the manual merge failed"

rerun=$(cd "$work/fail" && sbatch --parsable --array=2 "$examples/sweep.sbatch")
rerun=${rerun%%;*}
merge_job=$(cd "$work/fail" && sbatch --parsable --dependency="afterok:$rerun" "$examples/merge.sbatch")
merge_job=${merge_job%%;*}
wait_until 60 "jobs $rerun and $merge_job to finish" "$ctld_log and $work/fail/velmora-*.out" \
    no_jobs_left "$rerun,$merge_job"
[[ $(job_states "$rerun") == COMPLETED ]] || fail "rerun of task 2 (job $rerun) ended as $(job_states "$rerun")"
[[ $(job_states "$merge_job") == COMPLETED ]] || fail "merge job $merge_job ended as $(job_states "$merge_job")"
same_file "merged CSV after rerunning task 2" "$work/one/sweep.csv" "$work/fail/sweep.csv"
say "task 2 rerun alone and merged again: same CSV as the one-process run"
