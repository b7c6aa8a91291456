#!/usr/bin/env bash
# Set-up, then the whole test suite, headless, twice: a normal build and a build under
# AddressSanitizer + UndefinedBehaviorSanitizer. Warnings are errors in both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs=$(nproc)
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

status=0
echo "== Tests, normal build"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
echo "== Tests, AddressSanitizer + UndefinedBehaviorSanitizer build"
ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
exit $status
