#!/bin/sh
# SPDX-License-Identifier: MIT
# Real write failures of velmora-batch: a full device on standard output or named as
# an output, and a file that reaches the file size limit (as a full disk would stop
# it). Each must give exit status 1 and a message that ends with the system's reason,
# leave no temporary file and leave an existing output as it was; a run's rows keep
# their partial file for --resume. The same for the file that holds the rows of units
# that ran ahead (TMPDIR).
# Usage: write_failures.sh VELMORA_BATCH
set -u
batch=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$batch" --games 100 >/dev/full 2>"$dir/err"
status=$?
[ "$status" -eq 1 ] || fail "summary to /dev/full: exit status $status, expected 1"
grep -qx "velmora-batch: writing the summary to standard output failed: No space left on device" "$dir/err" \
  || fail "no message for /dev/full: $(cat "$dir/err")"

# The rows to standard output on a full device, and /dev/full named as an output
# (a device: written in place, as a stream): each message ends with the system's reason.
"$batch" --games 100 --csv - >/dev/full 2>"$dir/err"
status=$?
[ "$status" -eq 1 ] || fail "--csv - to /dev/full: exit status $status, expected 1"
grep -qx "velmora-batch: --csv: writing to standard output failed: No space left on device" "$dir/err" \
  || fail "--csv - to /dev/full: $(cat "$dir/err")"
for option in --csv --svg --summary; do
  "$batch" --games 100 "$option" /dev/full >/dev/null 2>"$dir/err"
  status=$?
  [ "$status" -eq 1 ] || fail "$option /dev/full: exit status $status, expected 1"
  grep -qx "velmora-batch: $option: writing '/dev/full' failed: No space left on device" "$dir/err" \
    || fail "$option /dev/full: $(cat "$dir/err")"
done

printf 'the old results\n' >"$dir/out.csv"
# 64 blocks of 512 bytes: the header and a few hundred rows fit, 200,000 do not.
( ulimit -f 64; exec "$batch" --games 200000 --every 1 --csv "$dir/out.csv" ) >/dev/null 2>"$dir/err"
status=$?
[ "$status" -eq 1 ] || fail "csv past the file size limit: exit status $status, expected 1 ($(cat "$dir/err"))"
# The rows' partial file stays with the replicates that were complete (none here), for
# --resume once the file can be written.
grep -q "^velmora-batch: --csv: writing '$dir/out.csv' failed: File too large; 0 of 1 replicates are kept in '$dir/out.csv.partial'; to go on with them once the file can be written, run:$" "$dir/err" \
  || fail "unexpected message: $(cat "$dir/err")"
grep -q -- "--resume$" "$dir/err" || fail "no command to go on with: $(cat "$dir/err")"
[ "$(cat "$dir/out.csv")" = "the old results" ] || fail "the old output changed"
[ "$(ls "$dir")" = "err
out.csv
out.csv.partial" ] || fail "files left behind: $(ls "$dir")"
[ "$(head -c 11 "$dir/out.csv.partial")" = "replicate,s" ] || fail "the partial file lost its header"

# Two units on one thread play side by side, and the second's rows wait for the first's:
# past a megabyte they are held in a file in TMPDIR. A folder that is not there, the file
# size limit and a full folder each end the run with the system's reason, and a run's
# partial file keeps the replicates finished, with the command that goes on.
ahead="--threads 1 --replicates 2 --games 10000 --every 1"
TMPDIR="$dir/missing" "$batch" $ahead --csv "$dir/ahead.csv" >/dev/null 2>"$dir/err"
status=$?
[ "$status" -eq 1 ] || fail "TMPDIR missing: exit status $status, expected 1 ($(cat "$dir/err"))"
[ "$(sed -n 1p "$dir/err")" = "velmora-batch: cannot create a temporary file in '$dir/missing' (TMPDIR) for rows that finished early: No such file or directory; 0 of 2 replicates are kept in '$dir/ahead.csv.partial'; to go on with them once the file can be written, run:" ] \
  && [ "$(sed -n 2p "$dir/err")" = "  velmora-batch $ahead --csv $dir/ahead.csv --resume" ] \
  || fail "TMPDIR missing: $(cat "$dir/err")"
TMPDIR="$dir" "$batch" $ahead --csv "$dir/ahead.csv" --resume >/dev/null 2>"$dir/err" || fail "the resume: $(cat "$dir/err")"
"$batch" $ahead --csv "$dir/whole.csv" >/dev/null 2>&1 || fail "the whole run failed"
cmp -s "$dir/ahead.csv" "$dir/whole.csv" || fail "the resumed rows differ from a whole run's"
( ulimit -f 64; TMPDIR="$dir" exec "$batch" $ahead --csv /dev/null ) >/dev/null 2>"$dir/err"
status=$?
[ "$status" -eq 1 ] || fail "held rows past the file size limit: exit status $status, expected 1"
[ "$(cat "$dir/err")" = "velmora-batch: cannot write a temporary file in '$dir' (TMPDIR) for rows that finished early: File too large" ] \
  || fail "held rows past the file size limit: $(cat "$dir/err")"
# A full folder: a tmpfs of 64 kB in a mount namespace of the run's own (root only).
mkdir "$dir/small"
if unshare -m --propagation private true 2>/dev/null; then
  unshare -m --propagation private sh -c 'mount -t tmpfs -o size=64k tmpfs "$1" && shift && TMPDIR="$0" exec "$@"' \
    "$dir/small" "$dir/small" "$batch" $ahead --csv /dev/null >/dev/null 2>"$dir/err"
  status=$?
  [ "$status" -eq 1 ] || fail "a full TMPDIR: exit status $status, expected 1 ($(cat "$dir/err"))"
  [ "$(cat "$dir/err")" = "velmora-batch: cannot write a temporary file in '$dir/small' (TMPDIR) for rows that finished early: No space left on device" ] \
    || fail "a full TMPDIR: $(cat "$dir/err")"
else
  echo "a full TMPDIR not tried: making a small file system needs a mount namespace (root)"
fi
[ -z "$(ls -A "$dir/small")" ] || fail "held rows left files: $(ls -A "$dir/small")"
echo "PASS: write failures"
