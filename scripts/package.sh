#!/usr/bin/env bash
# Set-up, Release build and the Debian packages: build/velmora_<version>_<arch>.deb (the
# programs) and, in a build with the Python module, build/python3-velmora_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
ln -sf build/compile_commands.json compile_commands.json
rm -f build/velmora_*.deb build/python3-velmora_*.deb
(cd build && cpack -G DEB)
debs=(build/velmora_*.deb)
python_debs=(build/python3-velmora_*.deb)
[ -e "${python_debs[0]}" ] && debs+=("${python_debs[@]}")
echo "Install with: sudo apt install$(printf ' ./%s' "${debs[@]}")"
