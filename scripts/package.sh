#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Set-up and the Debian packages, built from debian/ by dpkg-buildpackage in a copy of
# the source under build/package/: build/velmora-batch_<version>_<arch>.deb (the
# command-line program, no Qt), build/velmora_<version>_<arch>.deb (the window) and
# build/python3-velmora_<version>_<arch>.deb (the Python module). Installs only what
# the package build needs. JOBS=n sets how many compilers run at once (default: every
# processor).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh package
version=$(dpkg-parsechangelog -S Version)
mkdir -p build
work=build/package
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
scripts/source-copy.sh "$work/velmora-$version"
(cd "$work/velmora-$version" && dpkg-buildpackage -us -uc -b -j"${JOBS:-$(nproc)}")
rm -f build/velmora-batch_*.deb build/velmora_*.deb build/python3-velmora_*.deb
debs=()
for package in velmora-batch velmora python3-velmora; do
  deb=$(echo "$work/${package}_${version}"_*.deb)
  mv "$deb" build/
  debs+=("build/$(basename "$deb")")
done
echo "Install with: sudo apt install$(printf ' ./%s' "${debs[@]}")"
