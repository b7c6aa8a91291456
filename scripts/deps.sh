#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages (Debian 12 or 13) that one or more purposes need, only
# those missing:
#
#   scripts/deps.sh build     what builds the programs and the Python module and starts
#                             the window (scripts/run.sh)
#   scripts/deps.sh package   what dpkg-buildpackage needs to make the .deb files from
#                             debian/ (scripts/package.sh), and nothing else
#   scripts/deps.sh test      what the test suite needs beyond those (scripts/test.sh
#                             asks for all three)
#
# Without an argument, all three. The build's packages are debian/control's
# Build-Depends, so that the packages and a build by hand are made with the same ones.
# A name that only some other package provides (a virtual package, such as
# libqt6opengl6-dev on Debian 13) counts as installed when one of its providers is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

purposes=("$@")
[ ${#purposes[@]} -gt 0 ] || purposes=(build package test)

# Build-Depends of debian/control, one name a line: the field with its continuation
# lines, split at commas, without versions, architecture lists or build profiles.
# Alternatives ("a | b") are not used there, and this does not read them.
build_depends() {
  awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, ""); print; next }
       on && /^[ \t]/ { print; next }
       { on = 0 }' "$root/debian/control" |
    tr ',' '\n' | sed -e 's/([^)]*)//g' -e 's/\[[^]]*\]//g' -e 's/<[^>]*>//g' -e 's/:any//' |
    awk 'NF { print $1 }'
}

packages=()
for purpose in "${purposes[@]}"; do
  case "$purpose" in
    build)
      # dpkg-dev and g++ through build-essential, which Build-Depends takes for granted.
      # fonts-liberation2: the window's layout is measured in Liberation Sans, which the
      # velmora package depends on; xvfb and xauth: scripts/run.sh starts the window
      # under xvfb-run where there is no display.
      # debhelper and dh-python make the packages, not the programs. Among Build-Depends,
      # clang, lld, wasi-libc, libc++-dev-wasm32 and libclang-rt-dev-wasm32 build the lesson
      # page's WebAssembly with clang's wasm32-wasi target (web/CMakeLists.txt).
      packages+=(build-essential $(build_depends | grep -vxE 'debhelper-compat|dh-python')
        fonts-liberation2 xvfb xauth)
      ;;
    package)
      # debhelper-compat is a name debhelper provides, one per compatibility level.
      packages+=(build-essential $(build_depends | sed 's/^debhelper-compat$/debhelper/'))
      ;;
    test)
      # qt6-svg-dev: the companion's pictures as SVG (Qt's print support is in
      # qt6-base-dev); poppler-utils: the test of its printed page reads the PDF back.
      # clang and libclang-rt-dev: the distribution's own clang with its compiler-rt
      # (libFuzzer and the sanitizers) for the fuzz target, whatever its version.
      # debootstrap: the test that builds and installs the packages in clean chroots.
      # python3-yaml: the test of CITATION.cff reads it as YAML.
      # at-spi2-core, python3-pyatspi, dbus-daemon: the test that reads the companion window
      # as a screen reader does, through AT-SPI on an accessibility bus of its own;
      # imagemagick: the window tests save the screen for the guide's pictures (import).
      packages+=(
        fonts-dejavu-core fonts-liberation2
        xvfb xauth
        poppler-utils
        dpkg-dev file desktop-file-utils appstream groff-base man-db lintian
        openbox wmctrl xdotool x11-utils
        at-spi2-core python3-pyatspi dbus-daemon imagemagick
        clang libclang-rt-dev
        slurm-wlm munge parallel
        chromium nodejs
        python3-numpy python3-pandas python3-tqdm python3-matplotlib
        python3-pytest python3-nbclient python3-nbformat python3-ipykernel python3-distributed
        debootstrap python3-yaml
      )
      # npm: Debian's package, unless the installed Node.js brings its own (a Node.js
      # package from elsewhere provides npm and conflicts with Debian's).
      if ! command -v npm >/dev/null 2>&1; then
        packages+=(npm)
      fi
      ;;
    *)
      echo "scripts/deps.sh: unknown purpose '$purpose'; allowed: build, package, test" >&2
      exit 2
      ;;
  esac
done

# Every installed package's name and every name it provides, one a line.
installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Provides}\n' 2>/dev/null |
  awk '$1 == "ii" { for (i = 2; i <= NF; i++) if ($i !~ /^[(=]/ && $i !~ /\)[,]?$/) { sub(/,$/, "", $i); print $i } }' |
  sort -u)
missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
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
if printf '%s\n' "${purposes[@]}" | grep -qx test; then
  browser_tests="$root/tests/browser"
  if [ ! -f "$browser_tests/node_modules/.package-lock.json" ] ||
     ! cmp -s <(sed -n '/"node_modules\/playwright-core"/,/}/p' "$browser_tests/package-lock.json") \
               <(sed -n '/"node_modules\/playwright-core"/,/}/p' "$browser_tests/node_modules/.package-lock.json"); then
    echo "Installing playwright-core into $browser_tests/node_modules"
    (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
