# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Shared by the cluster tests (sourced, not run, after setting src to the project's
# root and putting velmora-batch on PATH): a temporary folder, daemons started in
# the foreground and tracked by pid, waits that give up after a timeout, and a clean-up
# that stops every daemon and process the test started, whether it passed or not.
#
# Every failure ends in `fail`, which names the log to read; on failure the temporary
# folder is kept and the end of every daemon log is printed.

set -euo pipefail

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-cluster.XXXXXX")
# munged refuses a socket in a folder that not everyone may traverse.
chmod 755 "$work"
# Marks every process this test starts (daemons, their children, job scripts), so the
# clean-up finds leftovers exactly, never by a process name that others may share.
export VELMORA_CLUSTER_RUN="$work"

test_start=$SECONDS
# The whole test gives up well before ctest's own timeout, which kills without clean-up.
test_budget=${VELMORA_CLUSTER_BUDGET:-240}
daemon_names=()
daemon_pids=()
daemon_logs=()

say() { printf '[%3d s] %s\n' $((SECONDS - test_start)) "$*"; }

failure=""
fail()
{
    failure=$*
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}

# alive PID: true while the process exists and is not a zombie.
alive()
{
    local stat
    { read -r stat < "/proc/$1/stat"; } 2>/dev/null || return 1
    stat=${stat##*) }
    [[ ${stat%% *} != Z ]]
}

# start_daemon NAME LOG COMMAND...: runs COMMAND (a daemon kept in the foreground) in
# the background; LOG is the file the daemon writes its own log to.
start_daemon()
{
    local name=$1 logfile=$2
    shift 2
    "$@" > "$work/$name.stderr" 2>&1 < /dev/null &
    daemon_names+=("$name")
    daemon_pids+=("$!")
    daemon_logs+=("$logfile")
    say "started $name (pid $!)"
}

# Fails at once when a daemon died, naming its log.
check_daemons()
{
    local i
    for i in "${!daemon_pids[@]}"; do
        if ! alive "${daemon_pids[$i]}"; then
            fail "${daemon_names[$i]} (pid ${daemon_pids[$i]}) exited; read ${daemon_logs[$i]} and $work/${daemon_names[$i]}.stderr"
        fi
    done
}

# wait_until TIMEOUT WHAT LOGHINT COMMAND...: polls COMMAND until it succeeds; gives up
# after TIMEOUT seconds, or when the test's whole budget is spent.
wait_until()
{
    local timeout=$1 what=$2 hint=$3
    shift 3
    local begin=$SECONDS
    local end=$((begin + timeout))
    if ((end > test_start + test_budget)); then
        end=$((test_start + test_budget))
    fi
    until "$@" > /dev/null 2>&1; do
        check_daemons
        if ((SECONDS >= end)); then
            fail "gave up after $((SECONDS - begin)) s waiting for $what; read $hint"
        fi
        sleep 0.2
    done
}

# stop_pid NAME PID: SIGTERM, then SIGKILL after a grace of 10 s.
stop_pid()
{
    local name=$1 pid=$2 i
    alive "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for ((i = 0; i < 100; i++)); do
        alive "$pid" || return 0
        sleep 0.1
    done
    echo "$name (pid $pid) did not stop within 10 s of SIGTERM; sending SIGKILL" >&2
    kill -KILL "$pid" 2>/dev/null || true
}

# Processes other than this shell that carry this test's mark in their environment;
# with the argument not-daemons, other than the daemons too. Uses no external command,
# which would carry the mark itself.
marked_processes()
{
    local dir pid entry
    local -a environment
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
        if [[ ${1-} == not-daemons && " ${daemon_pids[*]} " == *" $pid "* ]]; then
            continue
        fi
        environment=()
        { mapfile -d '' environment < "$dir/environ"; } 2> /dev/null || continue
        for entry in "${environment[@]}"; do
            if [[ $entry == "VELMORA_CLUSTER_RUN=$work" ]]; then
                alive "$pid" && echo "$pid"
                break
            fi
        done
    done
}

# Hook for a test to run before the daemons stop (to cancel its jobs, say).
before_stop() { :; }

cleanup()
{
    local status=$? i pid log
    trap - EXIT INT TERM
    set +e
    before_stop
    # Lets job steps and their scripts finish exiting before their daemons go.
    for ((i = 0; i < 100; i++)); do
        [[ -z $(marked_processes not-daemons) ]] && break
        sleep 0.1
    done
    for ((i = ${#daemon_pids[@]} - 1; i >= 0; i--)); do
        stop_pid "${daemon_names[$i]}" "${daemon_pids[$i]}"
        wait "${daemon_pids[$i]}" 2>/dev/null
    done
    for pid in $(marked_processes); do
        echo "left over after the daemons stopped: pid $pid ($(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)); killing it" >&2
        kill -KILL "$pid" 2>/dev/null
    done
    if ((status == 0)); then
        rm -rf "$work"
        say "passed"
    else
        for i in "${!daemon_names[@]}"; do
            log=${daemon_logs[$i]}
            # Before its log file is open, a daemon reports on standard error only.
            [[ -s $log ]] || log=$work/${daemon_names[$i]}.stderr
            echo "---- last lines of $log (${daemon_names[$i]})"
            tail -n 12 "$log"
        done
        echo "----"
        echo "The test's files are kept in $work"
        [[ -z $failure ]] || echo "FAIL: $failure"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'failure="stopped by SIGINT"; exit 130' INT
trap 'failure="stopped by SIGTERM"; exit 143' TERM

# same_file WHAT EXPECTED ACTUAL: byte for byte, or fail showing the first difference.
same_file()
{
    local what=$1 expected=$2 actual=$3
    [[ -f $actual ]] || fail "$what: $actual was not written"
    if ! cmp -s "$expected" "$actual"; then
        diff "$expected" "$actual" | head -n 10 >&2 || true
        fail "$what: $actual differs from the one-process run's $expected"
    fi
}

# The experiment of the example scripts in one process, as the guide shows it.
one_process_command='velmora-batch --population-grid 5 --grid-letters C,D,TT --evolve \
    --games 50000 --every 500 --replicates 8 --seed 42 \
    --csv sweep.csv --summary summary.csv --svg sweep.svg'

# one_process_run FOLDER: plays it there: sweep.csv, summary.csv, sweep.svg and the
# summary table in stdout.txt.
one_process_run()
{
    guide_shows "$one_process_command" "the one-process command"
    mkdir -p "$1"
    (cd "$1" && eval "$one_process_command" > stdout.txt)
}

# same_results WHAT ONE FOLDER STDOUT: the merged files in FOLDER and the summary table
# printed to the file STDOUT are those of the one-process run in ONE.
same_results()
{
    local what=$1 one=$2 folder=$3 stdout=$4 name
    for name in sweep.csv summary.csv sweep.svg; do
        same_file "$what" "$one/$name" "$folder/$name"
    done
    same_file "$what, summary table" "$one/stdout.txt" "$stdout"
}

# no_output FOLDER: a failed merge left no result and no temporary file there.
no_output()
{
    local file
    for file in "$1"/sweep.csv* "$1"/summary.csv* "$1"/sweep.svg*; do
        [[ ! -e $file ]] || fail "a failed merge left $file"
    done
}

# The guide to the example scripts: it links them and shows the one-process command and
# the manual merge's message, which these tests check against what the programs do.
guide=docs/clusters.md

# guide_shows TEXT WHAT: the guide holds TEXT as it stands.
guide_shows()
{
    [[ $(< "${src:?}/$guide") == *"$1"* ]] || fail "$guide does not show $2 as it stands"
}

# linked_in_guide FILE...: the guide links each file by its path from docs/.
linked_in_guide()
{
    local file link
    for file in "$@"; do
        link=../${file#"$src"/}
        [[ $(< "${src:?}/$guide") == *"]($link)"* ]] || fail "$guide does not link $link"
    done
}
