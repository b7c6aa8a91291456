#!/bin/sh
# SPDX-License-Identifier: MIT
# The whole composition grid (142,506 populations), one replicate of a few games: played
# in one process, and as 3 tasks merged in a shuffled order. The merged CSV, summary,
# chart, atlas page and printed summary must equal the single run's byte for byte, and the chart must
# stay small. Every stage costs time in proportion to units and rows, so this takes
# seconds; a stage that scanned all conditions per unit or per row would take hours and
# show as a test that does not finish.
# Usage: full_grid.sh VELMORA_BATCH
set -u
batch=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
options="--population-grid 1 --games 12 --every 5 --seed 11 --evolve"
conditions=142506

mkdir "$dir/whole" "$dir/merged"
# Each result in a folder of its own under the same names: the printed summary names
# the summary file.
(cd "$dir/whole" && "$batch" $options --csv sweep.csv --summary summary.csv --svg sweep.svg \
  --html atlas.html >out.txt) ||
  fail "the single run failed"
for i in 0 1 2; do
  "$batch" $options --task-index $i --task-count 3 --csv "$dir/part-$i.csv" >/dev/null ||
    fail "task $i failed"
done
(cd "$dir/merged" && "$batch" merge ../part-2.csv ../part-0.csv ../part-1.csv \
  --csv sweep.csv --summary summary.csv --svg sweep.svg --html atlas.html >out.txt) || fail "merge failed"

for f in sweep.csv summary.csv sweep.svg atlas.html out.txt; do
  cmp -s "$dir/whole/$f" "$dir/merged/$f" || fail "merged $f differs from the single run's"
done
# Samples at 0, 5, 10 and 12 games of every condition, and the header.
rows=$(wc -l <"$dir/whole/sweep.csv")
[ "$rows" -eq $((conditions * 4 + 1)) ] || fail "$rows lines of CSV, expected $((conditions * 4 + 1))"
summaryRows=$(wc -l <"$dir/whole/summary.csv")
[ "$summaryRows" -eq $((conditions + 1)) ] || fail "$summaryRows lines of summary, expected $((conditions + 1))"
svgBytes=$(wc -c <"$dir/whole/sweep.svg")
[ "$svgBytes" -lt 2000000 ] || fail "the chart is $svgBytes bytes, over 2 MB"
grep -q 'class="band"' "$dir/whole/sweep.svg" || fail "the chart of the grid draws no distribution bands"
faces=$(grep -c 'class="face"' "$dir/whole/sweep.svg")
[ "$faces" -eq 20 ] || fail "the chart has $faces triangle maps, expected the 20 faces"
htmlBytes=$(wc -c <"$dir/whole/atlas.html")
[ "$htmlBytes" -lt 10000000 ] || fail "the atlas page is $htmlBytes bytes, over 10 MB"
echo "PASS: full grid of $conditions conditions, split in 3 and merged"
