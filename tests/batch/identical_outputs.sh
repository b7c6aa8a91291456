#!/bin/bash
# SPDX-License-Identifier: MIT
# velmora-batch's files, printed tables, messages and exit statuses for a table of
# commands must stay byte for byte what tests/batch/identical/ holds: the program's
# code may be rearranged, its results may not change. Each case runs in a folder of its
# own (the printed summary names its files) and compares everything it leaves there.
# Usage: identical_outputs.sh VELMORA_BATCH CASES_DIR          compare
#        identical_outputs.sh VELMORA_BATCH CASES_DIR --record  write CASES_DIR anew
# Record only from a program whose outputs are known to be right, and say so in the commit.
set -u
batch=$1
cases=$2
record=${3:-}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
count=0

# run NAME ARGS...: velmora-batch ARGS in $dir/NAME, with out.txt, err.txt and status.txt.
run() {
  local name=$1
  shift
  mkdir -p "$dir/$name"
  (cd "$dir/$name" && "$batch" "$@" >out.txt 2>err.txt; echo $? >status.txt)
  # The messages name the program as it was called; the recorded ones say velmora-batch.
  sed -i "s|$batch|velmora-batch|g" "$dir/$name/err.txt"
}

# finish NAME: compare (or record) every file the case left.
finish() {
  local name=$1 f
  count=$((count + 1))
  rm -f "$dir/$name"/*.in # inputs a case made for itself
  if [ "$record" = --record ]; then
    rm -rf "${cases:?}/$name" && mkdir -p "$cases/$name" && cp "$dir/$name"/* "$cases/$name/"
    return
  fi
  if ! diff -q <(cd "$cases/$name" && ls) <(cd "$dir/$name" && ls) >/dev/null; then
    echo "FAIL $name: files $(cd "$dir/$name" && ls | tr '\n' ' '), expected $(cd "$cases/$name" && ls | tr '\n' ' ')"
    failures=$((failures + 1))
    return
  fi
  for f in "$cases/$name"/*; do
    if ! cmp -s "$f" "$dir/$name/${f##*/}"; then
      echo "FAIL $name: ${f##*/} differs"
      diff "$f" "$dir/$name/${f##*/}" | head -n 6
      failures=$((failures + 1))
    fi
  done
}

# A plain run with its summary and printed table.
run plain --games 1000 --replicates 2 --csv rows.csv --summary summary.csv
finish plain
# A sample after every game, the rows on standard output.
run every_1 --games 60 --every 1 --csv -
finish every_1
# Evolve in both memories, with the chart of one condition (the panel of shares).
run evolve_local --games 700 --every 50 --evolve --replicates 2 --csv rows.csv --summary summary.csv --svg chart.svg
finish evolve_local
run evolve_global --games 700 --every 50 --evolve on --memory global --replicates 2 --csv rows.csv --svg chart.svg
finish evolve_global
# A grid-5 sweep in three tasks, merged in a shuffled order, with every output.
mkdir -p "$dir/grid_merge"
for i in 0 1 2; do
  run grid_merge --population-grid 5 --grid-letters C,D,TT --games 150 --every 50 --replicates 2 --evolve off,on \
    --task-index $i --task-count 3 --csv part-$i.in
  mv "$dir/grid_merge/out.txt" "$dir/grid_merge/task-$i-out.txt"
  if ! cmp -s "$dir/grid_merge/status.txt" <(echo 0); then
    echo "FAIL grid_merge: task $i failed"
    failures=$((failures + 1))
  fi
done
run grid_merge merge part-2.in part-0.in part-1.in --csv merged.csv --summary summary.csv --svg chart.svg --html atlas.html
finish grid_merge
# One replicate of every condition.
run replicate_index --games 300 --memory global --replicate-index 3 --population 'C=5,D=20;TT=25' --csv rows.csv
finish replicate_index
# --resume after a kill: the partial file holds whole units, then a cut row.
mkdir -p "$dir/resume"
(cd "$dir/resume" && "$batch" --games 400 --replicates 4 --population 'C=5,D=20;TT=25' --csv whole.in >/dev/null)
{ head -n 16 "$dir/resume/whole.in"; sed -n 17p "$dir/resume/whole.in" | head -c 25; } >"$dir/resume/rows.csv.partial"
run resume --games 400 --replicates 4 --population 'C=5,D=20;TT=25' --csv rows.csv --summary summary.csv --resume
if ! cmp -s "$dir/resume/whole.in" "$dir/resume/rows.csv"; then
  echo "FAIL resume: the resumed rows differ from a whole run's"
  failures=$((failures + 1))
fi
finish resume
# The final window in the summary and in a sweep's chart of values per condition.
run window --population 'C=10,D=15;TT=10,D=15;A=5,R=20' --games 1000 --window 300 --replicates 3 \
  --summary summary.csv --svg chart.svg --chart-value window
finish window
# Triangle maps: the most numerous strategy, and a difference between memories.
run triangle_most --population-grid 5 --grid-letters C,D,TT --games 200 --replicates 2 --svg chart.svg --chart-value most
finish triangle_most
run triangle_diff --population-grid 5 --grid-letters C,D,TT --games 200 --memory local,global --replicates 3 \
  --svg chart.svg --chart-diff memory --summary summary.csv
finish triangle_diff
run strategy_diff --population-grid 5 --grid-letters D,TT,TTT --games 100,300 --replicates 2 --svg chart.svg \
  --chart-diff games --chart-value TT
finish strategy_diff
# A strategy's final share per condition, for a sweep that is not a grid.
run sweep_values --population 'C=10,TT=15;D=10,TT=15;R=25' --games 200,400 --replicates 3 --svg chart.svg --chart-value TT
finish sweep_values
# Triangle maps of four strategies with the interior's panels nested below them.
run nested_panels --population-grid 5 --grid-letters C,D,A,TT --games 150 --replicates 3 --svg chart.svg
finish nested_panels
# Past 4,000 cells the cells of one colour are one path, and past 2,000 conditions the
# panels draw bands; a difference between game limits, with its noise marks.
run compact_grid --population-grid 1 --grid-letters C,D,A,R,TT --games 10,20 --every 10 --replicates 2 \
  --svg chart.svg --chart-diff games
finish compact_grid
# The atlas page of four strategies.
run atlas --population-grid 5 --grid-letters C,D,A,TT --games 150 --evolve off,on --replicates 2 --html atlas.html
finish atlas
# The printed table alone.
run printed --games 2000 --replicates 4 --seed 99 --threads 2
finish printed
# Many units of uneven cost (3, 40 and 2,500 games, side by side) on 1 to 7 threads,
# odd counts among them: rows and summary as one thread makes them, by their digests
# (the rows are 18 MB).
# The chart, made on as many threads, must be one thread's too.
for threads in 1 2 3 4 7; do
  rm -rf "$dir/uneven"
  run uneven --population-grid 5 --grid-letters C,D,TT --games 3,40,2500 --every 9 --replicates 5 --evolve off,on \
    --memory local,global --csv rows.in --summary summary.in --svg chart.in --threads $threads
  (cd "$dir/uneven" && sha256sum rows.in summary.in >digests.txt)
  if [ "$threads" = 1 ]; then
    cp "$dir/uneven/chart.in" "$dir/chart-1.svg"
  elif ! cmp -s "$dir/chart-1.svg" "$dir/uneven/chart.in"; then
    echo "FAIL uneven: the chart on $threads threads differs from one thread's"
    failures=$((failures + 1))
  fi
  [ "$record" = --record ] && [ "$threads" != 1 ] && continue
  [ "$threads" = 7 ] && cp "$dir/uneven/rows.in" "$dir/uneven-rows.csv"
  finish uneven
done
# Merge of that 18 MB part, which it splits among its threads: on 1 and on 7 threads
# the same files and table. Then the part with a row changed half way down: the same
# first fault, on the same line, on 1 and on 4 threads.
if [ "$record" != --record ]; then
  mkdir -p "$dir/split_merge"
  mv "$dir/uneven-rows.csv" "$dir/split_merge/part.csv"
  for threads in 1 7; do
    (cd "$dir/split_merge" && "$batch" merge part.csv --csv m$threads.csv --summary s$threads.csv --svg c$threads.svg \
      --threads $threads | sed "s/s$threads.csv/S.csv/" >out$threads.txt)
  done
  for f in m s c out; do
    ext=csv; [ $f = c ] && ext=svg; [ $f = out ] && ext=txt
    if ! cmp -s "$dir/split_merge/${f}1.$ext" "$dir/split_merge/${f}7.$ext"; then
      echo "FAIL split_merge: ${f}*.$ext differs between merge --threads 1 and --threads 7"
      failures=$((failures + 1))
    fi
  done
  if ! cmp -s "$dir/split_merge/part.csv" "$dir/split_merge/m7.csv"; then
    echo "FAIL split_merge: the merged rows differ from the part's"
    failures=$((failures + 1))
  fi
  middle=$(($(wc -l <"$dir/split_merge/part.csv") / 2))
  # The games of a row in the middle one more: that row is no sample of its unit.
  awk -F, -v OFS=, -v n="$middle" 'NR == n { $3 = $3 + 1 } 1' "$dir/split_merge/part.csv" >"$dir/split_merge/bad.csv"
  for threads in 1 4; do
    (cd "$dir/split_merge" && "$batch" merge bad.csv --csv bad-m.csv --threads $threads >/dev/null 2>bad$threads.txt;
      echo $? >>bad$threads.txt)
  done
  if cmp -s "$dir/split_merge/part.csv" "$dir/split_merge/bad.csv" || ! grep -q "^velmora-batch: bad.csv:[0-9]*: " "$dir/split_merge/bad1.txt" \
    || ! cmp -s "$dir/split_merge/bad1.txt" "$dir/split_merge/bad4.txt"; then
    echo "FAIL split_merge: merge --threads 4 of a part changed in its middle does not report what --threads 1 does:"
    cat "$dir/split_merge/bad1.txt" "$dir/split_merge/bad4.txt" | sed "s|$batch|velmora-batch|g"
    failures=$((failures + 1))
  fi
  line=$(sed -n 's/^[^:]*: bad.csv:\([0-9]*\): .*/\1/p' "$dir/split_merge/bad1.txt")
  if [ -z "$line" ] || [ "$line" -lt $((middle - 400)) ] || [ "$line" -gt $((middle + 400)) ]; then
    echo "FAIL split_merge: the fault of line $middle reported at line '${line}'"
    failures=$((failures + 1))
  fi
fi
# The research model (files of v1.2: 40 agents, memory per pair, WSLS among the
# strategies): its rows, summary and chart on 1 and 7 threads alike; its three tasks'
# parts merged into the same files; and the rows (some 10 MB) merged again as one part,
# which merge splits among 7 threads, into the same files as on 1, and a fault in their
# middle reported alike on 1 and 4 threads.
if [ "$record" != --record ]; then
  mkdir -p "$dir/research"
  research=(--agents 40 --population-grid 20 --grid-letters TT,WSLS,D --memory pair,local --noise 0,0.05
    --games 3000 --every 5 --replicates 3)
  for threads in 1 7; do
    (cd "$dir/research" && "$batch" "${research[@]}" --threads $threads --csv r$threads.csv --summary s$threads.csv \
      --svg c$threads.svg >/dev/null)
  done
  for i in 0 1 2; do
    (cd "$dir/research" && "$batch" "${research[@]}" --task-index $i --task-count 3 --csv part-$i.csv >/dev/null)
  done
  (cd "$dir/research" && "$batch" merge part-2.csv part-0.csv part-1.csv --csv mt.csv --summary st.csv --svg ct.svg \
    >/dev/null)
  for threads in 1 7; do
    (cd "$dir/research" && "$batch" merge r1.csv --threads $threads --csv m$threads.csv --summary ms$threads.csv \
      --svg mc$threads.svg >/dev/null)
  done
  for pair in "r7 r1" "s7 s1" "c7 c1" "mt r1" "st s1" "ct c1" "m1 r1" "m7 r1" "ms1 s1" "ms7 s1" "mc1 c1" "mc7 c1"; do
    set -- $pair
    ext=csv; [ "${1:0:1}" = c ] || [ "${1:0:2}" = mc ] && ext=svg; [ "$1" = ct ] && ext=svg
    if [ ! -s "$dir/research/$2.$ext" ] || ! cmp -s "$dir/research/$1.$ext" "$dir/research/$2.$ext"; then
      echo "FAIL research: $1.$ext differs from $2.$ext"
      failures=$((failures + 1))
    fi
  done
  if [ "$(stat -c %s "$dir/research/r1.csv")" -lt $((8 << 20)) ]; then
    echo "FAIL research: the rows are too few for merge to split them among its threads"
    failures=$((failures + 1))
  fi
  middle=$(($(wc -l <"$dir/research/r1.csv") / 2))
  # A strategy's cooperative moves in a row in the middle one more.
  awk -F, -v OFS=, -v n="$middle" 'NR == n { $(NF - 1) = $(NF - 1) + 1 } 1' "$dir/research/r1.csv" >"$dir/research/bad.csv"
  for threads in 1 4; do
    (cd "$dir/research" && "$batch" merge bad.csv --csv bad-m.csv --threads $threads >/dev/null 2>bad$threads.txt;
      echo $? >>bad$threads.txt)
  done
  if ! grep -q "^velmora-batch: bad.csv:[0-9]*: " "$dir/research/bad1.txt" \
    || ! cmp -s "$dir/research/bad1.txt" "$dir/research/bad4.txt" || [ "$(tail -n 1 "$dir/research/bad1.txt")" != 2 ]; then
    echo "FAIL research: merge --threads 4 of a research part changed in its middle does not report what --threads 1 does:"
    cat "$dir/research/bad1.txt" "$dir/research/bad4.txt" | sed "s|$batch|velmora-batch|g"
    failures=$((failures + 1))
  fi
fi
# The dynamics to fixation (units that end at any Evolve step, the dynamics' columns and
# the fixed column): the rows (some 12 MB) merged as one part, split among 7 threads,
# into the run's files as on 1 thread, and its three tasks' parts alike.
if [ "$record" != --record ]; then
  mkdir -p "$dir/fixation"
  fixation=(--agents 6 --population D=1,TT=5 --memory pair --dynamics moran,imitation --selection 0.1,0.2
    --evolve-every 30 --until fixation --games 1000000 --every 10 --replicates 250)
  (cd "$dir/fixation" && "$batch" "${fixation[@]}" --threads 7 --csv r.csv --summary s.csv --svg c.svg >/dev/null)
  for i in 0 1 2; do
    (cd "$dir/fixation" && "$batch" "${fixation[@]}" --task-index $i --task-count 3 --csv part-$i.csv >/dev/null)
  done
  (cd "$dir/fixation" && "$batch" merge part-1.csv part-2.csv part-0.csv --csv mt.csv --summary st.csv \
    --svg ct.svg >/dev/null)
  for threads in 1 7; do
    (cd "$dir/fixation" && "$batch" merge r.csv --threads $threads --csv m$threads.csv --summary ms$threads.csv \
      --svg mc$threads.svg >/dev/null)
  done
  for pair in "mt.csv r.csv" "st.csv s.csv" "ct.svg c.svg" "m1.csv r.csv" "m7.csv r.csv" "ms1.csv s.csv" \
    "ms7.csv s.csv" "mc1.svg c.svg" "mc7.svg c.svg"; do
    set -- $pair
    if [ ! -s "$dir/fixation/$2" ] || ! cmp -s "$dir/fixation/$1" "$dir/fixation/$2"; then
      echo "FAIL fixation: $1 differs from $2"
      failures=$((failures + 1))
    fi
  done
  if [ "$(stat -c %s "$dir/fixation/r.csv")" -lt $((8 << 20)) ]; then
    echo "FAIL fixation: the rows are too few for merge to split them among its threads"
    failures=$((failures + 1))
  fi
fi
# Messages and exit statuses of refused options and parts.
run bad_games --games 0
finish bad_games
run bad_diff --population 'C=25' --chart-diff memory --svg chart.svg
finish bad_diff
mkdir -p "$dir/bad_merge"
(cd "$dir/bad_merge" && "$batch" --games 100 --seed 1 --csv a.in >/dev/null && "$batch" --games 100 --seed 2 --csv b.in >/dev/null)
run bad_merge merge a.in b.in --csv merged.csv
finish bad_merge

if [ "$record" = --record ]; then
  echo "recorded $count cases in $cases"
  exit 0
fi
[ "$failures" -eq 0 ] || { echo "$failures differences in $count cases"; exit 1; }
echo "PASS: $count cases, every file, table, message and exit status as recorded"
