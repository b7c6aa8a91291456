#!/bin/sh
# Real write failures of velmora-batch: a full device on standard output, and a file
# that reaches the file size limit (as a full disk would stop it). Each must give
# exit status 1, leave no temporary file and leave an existing output as it was.
# Usage: write_failures.sh VELMORA_BATCH
set -u
batch=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$batch" --games 100 >/dev/full 2>"$dir/err"
status=$?
[ "$status" -eq 1 ] || fail "summary to /dev/full: exit status $status, expected 1"
grep -q "writing the summary to standard output failed" "$dir/err" || fail "no message for /dev/full: $(cat "$dir/err")"

printf 'the old results\n' >"$dir/out.csv"
# 64 blocks of 512 bytes: the header and a few hundred rows fit, 200,000 do not.
( ulimit -f 64; exec "$batch" --games 200000 --every 1 --csv "$dir/out.csv" ) >/dev/null 2>"$dir/err"
status=$?
[ "$status" -eq 1 ] || fail "csv past the file size limit: exit status $status, expected 1 ($(cat "$dir/err"))"
grep -q "^velmora-batch: --csv: writing '$dir/out.csv' failed: File too large$" "$dir/err" \
  || fail "unexpected message: $(cat "$dir/err")"
[ "$(cat "$dir/out.csv")" = "the old results" ] || fail "the old output changed"
[ "$(ls "$dir")" = "err
out.csv" ] || fail "files left behind: $(ls "$dir")"
echo "PASS: write failures"
