#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, only those missing.
set -euo pipefail

# qt6-charts-dev: the companion window's charts. Its CMake package needs Qt6OpenGL's,
# which is in libqt6opengl6-dev, a package qt6-charts-dev does not pull in.
packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-charts-dev libqt6opengl6-dev libgl-dev
  fonts-dejavu-core fonts-liberation2
  xvfb xauth
  dpkg-dev file librsvg2-bin desktop-file-utils appstream groff-base man-db lintian
  openbox wmctrl xdotool x11-utils
  libcli11-dev clang-14 libclang-rt-14-dev
  slurm-wlm munge parallel
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
