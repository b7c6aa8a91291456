#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Set-up, Release build and start of the program. JOBS=n sets how many compilers run
# at once (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target velmora -j "${JOBS:-$(nproc)}"
ln -sf build/compile_commands.json compile_commands.json

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting under a virtual X server (xvfb-run)." >&2
  exec xvfb-run -a build/app/velmora "$@"
fi
exec build/app/velmora "$@"
