#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Set-up, then the whole test suite, headless, twice: a normal build and a build under
# AddressSanitizer + UndefinedBehaviorSanitizer. Warnings are errors in both.
# JOBS=n sets how many compilers and tests run at once (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build package test

jobs=${JOBS:-$(nproc)}
export JOBS=$jobs
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_WERROR=ON >/dev/null
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DVELMORA_WERROR=ON -DVELMORA_SANITIZE=ON >/dev/null

cmake --build build -j "$jobs"
ln -sf build/compile_commands.json compile_commands.json
cmake --build build-asan -j "$jobs"
# The fuzz target of merge's CSV reader: its own small clang build of the plain C++ it
# needs, with the distribution's clang (the clang package's clang++, whatever its version).
cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-fuzz -j "$jobs"

status=0
echo "== Tests, normal build"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
echo "== Tests, AddressSanitizer + UndefinedBehaviorSanitizer build"
ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1

echo "== Fuzzing merge's CSV reader for ${VELMORA_FUZZ_SECONDS:-30} s"
# Seeds: real parts of a one-condition run, of a sweep's task, of --replicate-index and
# of the research model.
seeds=build-fuzz/seeds
rm -rf "$seeds" && mkdir -p "$seeds" build-fuzz/corpus
batch=build/batch/velmora-batch
$batch --games 250 --every 100 --replicates 2 --csv "$seeds/one.csv" >/dev/null
$batch --population 'C=5,D=20;TT=25' --games 150 --every 70 --evolve --replicates 2 \
  --task-index 1 --task-count 2 --csv "$seeds/task.csv" >/dev/null
$batch --games 30 --every 7 --memory global --replicate-index 3 --csv "$seeds/index.csv" >/dev/null
# The research model's (v1.2): a strategy whose name holds commas, memory per pair, 4 agents.
$batch --agents 4 --population 'WSLS=2,M(0.5;1,0,0.25,0)=2' --memory pair --noise 0.05 --games 40 --every 20 \
  --csv "$seeds/research.csv" >/dev/null
if build-fuzz/fuzz_part_reader -max_total_time="${VELMORA_FUZZ_SECONDS:-30}" -max_len=8192 -timeout=10 -artifact_prefix=build-fuzz/ \
  -print_final_stats=1 build-fuzz/corpus "$seeds" >build-fuzz/fuzz.log 2>&1; then
  grep -E "^(stat::number_of_executed_units|Done)" build-fuzz/fuzz.log || true
  echo "fuzzing: no crash"
else
  tail -n 40 build-fuzz/fuzz.log
  echo "fuzzing: FAILED (the input is in build-fuzz/crash-*, the log in build-fuzz/fuzz.log)"
  status=1
fi
exit $status
