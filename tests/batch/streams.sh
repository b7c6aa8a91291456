#!/bin/bash
# SPDX-License-Identifier: MIT
# Rows that stream: --csv - into gzip and into `head -1` (whose early exit must end the
# run quietly with a non-zero status and nothing left behind), the printed table and the
# rows to a pipe whose reader has gone (the same quiet end), a FIFO, a pipe's
# /dev/fd/N; and outputs that are one file under other names (a hard link, a symbolic
# link), which are refused before anything is played. A symbolic link as output
# writes the file it points to.
# Usage: streams.sh VELMORA_BATCH
set -u
batch=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$dir"
options=(--population 'C=5,D=20;TT=25' --games 3000 --every 10 --replicates 2 --seed 4)
"$batch" "${options[@]}" --csv ref.csv --summary ref-summary.csv >ref.out || fail "the reference run failed"

# Standard output into a compressor; the summary table goes to standard error then.
"$batch" "${options[@]}" --csv - --summary ref-summary.csv 2>table.txt | gzip >rows.gz
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "--csv - into gzip: exit status ${PIPESTATUS[0]}"
gzip -dc rows.gz | cmp -s - ref.csv || fail "--csv - into gzip: the rows differ from the file's"
cmp -s table.txt ref.out || fail "--csv -: the summary table is not on standard error"

# A reader that stops after one line: the run ends at once, quietly, not with 0.
"$batch" --games 2000000 --every 1 --csv - 2>err.txt | head -1 >first.txt
status=${PIPESTATUS[0]}
[ "$status" -ne 0 ] || fail "--csv - | head -1: exit status 0"
[ -s err.txt ] && fail "--csv - | head -1: said $(cat err.txt)"
grep -q '^replicate,seed,games,' first.txt || fail "--csv - | head -1: not the header: $(cat first.txt)"

# A reader gone before anything is written (a pipe into `true`, without the race of
# when it ends): a FIFO whose only reader has closed it. The printed summary table, as
# the rows of --csv -, then ends the run quietly with 141, its files complete.
mkfifo closed
exec 3<>closed 4>closed
exec 3<&-
"$batch" "${options[@]}" --csv rows.csv --summary summary.csv >&4 2>err.txt
status=$?
[ "$status" -eq 141 ] || fail "the table to a closed pipe: exit status $status, expected 141 ($(cat err.txt))"
[ -s err.txt ] && fail "the table to a closed pipe: said $(cat err.txt)"
cmp -s rows.csv ref.csv && cmp -s summary.csv ref-summary.csv || fail "the table to a closed pipe: the files differ"
"$batch" "${options[@]}" --csv - >&4 2>err.txt
status=$?
[ "$status" -eq 141 ] || fail "--csv - to a closed pipe: exit status $status, expected 141 ($(cat err.txt))"
[ -s err.txt ] && fail "--csv - to a closed pipe: said $(cat err.txt)"
exec 4>&-
rm -f rows.csv summary.csv

# A FIFO and a pipe's /dev/fd/N take the rows in place.
mkfifo fifo
cat fifo >from-fifo.csv &
reader=$!
"$batch" "${options[@]}" --csv fifo >/dev/null 2>err.txt || fail "--csv FIFO: $(cat err.txt)"
wait "$reader"
cmp -s from-fifo.csv ref.csv || fail "--csv FIFO: the rows differ"
"$batch" "${options[@]}" --csv >(gzip >from-fd.gz) >/dev/null 2>err.txt || fail "--csv /dev/fd/N: $(cat err.txt)"
# $! is the process substitution's gzip: its file is complete once it has ended, which
# no fixed pause can promise on a loaded machine.
wait $!
gzip -dc from-fd.gz | cmp -s - ref.csv || fail "--csv /dev/fd/N: the rows differ"

# One file under two names is refused before anything is played.
echo old >old.csv
ln old.csv hard.csv
ln -s old.csv soft.csv
for other in hard.csv soft.csv "$dir/old.csv" ./old.csv; do
  "$batch" "${options[@]}" --csv old.csv --summary "$other" >/dev/null 2>err.txt
  status=$?
  [ "$status" -eq 2 ] || fail "--csv old.csv --summary $other: exit status $status, expected 2"
  grep -q "is the same file as --csv 'old.csv'" err.txt || fail "--summary $other: $(cat err.txt)"
done
[ "$(cat old.csv)" = old ] || fail "a refused run changed old.csv"
ls ./*.tmp.* ./*.partial >/dev/null 2>&1 && fail "a refused run left files: $(ls)"

# A symbolic link as output writes its target; the link stays a link.
"$batch" "${options[@]}" --csv soft.csv >/dev/null 2>err.txt || fail "--csv through a link: $(cat err.txt)"
[ -L soft.csv ] || fail "the link was replaced by a file"
cmp -s old.csv ref.csv || fail "the link's target does not hold the rows"
ln -s missing.csv dangling.csv
"$batch" "${options[@]}" --csv dangling.csv >/dev/null 2>err.txt
[ $? -eq 2 ] && grep -q "symbolic link to a file that is not there" err.txt || fail "a dangling link: $(cat err.txt)"
echo "PASS: streams, same files and links"
