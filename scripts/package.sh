#!/usr/bin/env bash
# Set-up, Release build and the Debian package: build/velmora_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
ln -sf build/compile_commands.json compile_commands.json
rm -f build/velmora_*.deb
(cd build && cpack -G DEB)
echo "Install it with: sudo apt install ./$(ls build/velmora_*.deb)"
