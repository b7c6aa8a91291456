#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, only those missing.
set -euo pipefail

# qt6-svg-dev: the companion's pictures as SVG (Qt's print support is in qt6-base-dev);
# poppler-utils: the test of its printed page reads the PDF back.
# at-spi2-core, python3-pyatspi, dbus-daemon: the test that reads the companion window as a
# screen reader does, through AT-SPI on an accessibility bus of its own;
# imagemagick: the window tests save the screen for the guide's pictures (import).
# qt6-charts-dev: the companion window's charts. Its CMake package needs Qt6OpenGL's,
# which is in libqt6opengl6-dev, a package qt6-charts-dev does not pull in.
packages=(
  g++ cmake ninja-build pkg-config python3
  qt6-base-dev qt6-base-dev-tools qt6-charts-dev libqt6opengl6-dev libgl-dev qt6-svg-dev
  fonts-dejavu-core fonts-liberation2
  xvfb xauth
  poppler-utils
  dpkg-dev file librsvg2-bin desktop-file-utils appstream groff-base man-db lintian
  openbox wmctrl xdotool x11-utils
  at-spi2-core python3-pyatspi dbus-daemon imagemagick
  libcli11-dev clang-14 libclang-rt-14-dev
  slurm-wlm munge parallel
  chromium nodejs zlib1g-dev
  pybind11-dev python3-dev python3-numpy python3-pandas python3-tqdm python3-matplotlib
  python3-pytest python3-nbclient python3-nbformat python3-ipykernel python3-distributed
)
# npm: Debian's package, unless the installed Node.js brings its own (a Node.js package
# from elsewhere provides npm and conflicts with Debian's).
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# playwright-core for the atlas page's browser test, from the npm registry at the
# version tests/browser/package-lock.json pins; again only when missing or changed.
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [ ! -f "$browser_tests/node_modules/.package-lock.json" ] ||
   ! cmp -s <(sed -n '/"node_modules\/playwright-core"/,/}/p' "$browser_tests/package-lock.json") \
             <(sed -n '/"node_modules\/playwright-core"/,/}/p' "$browser_tests/node_modules/.package-lock.json"); then
  echo "Installing playwright-core into $browser_tests/node_modules"
  (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error)
fi
