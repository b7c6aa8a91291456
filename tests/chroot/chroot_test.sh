#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's commands and the three packages on a clean Debian system, in chroots
# made with debootstrap from the mirror this machine's apt uses.
#
#   chroot_test.sh SUITE MODE SOURCE_ROOT WORK CACHE
#
# MODE "full" (Debian 13, trixie): in a clean chroot, scripts/deps.sh build package
#   test, the build with warnings as errors, the unit, batch, Python, docs and package
#   tests, then scripts/package.sh; the three packages go to a second clean chroot.
# MODE "packages" (Debian 12, bookworm): in a clean chroot, scripts/package.sh alone
#   (so deps.sh package: only what the package build needs); the packages go to a
#   second clean chroot.
# In the second chroot: the number of packages apt would install with and without
# recommends, then the install with apt, velmora --help without a display, the
# README's runnable velmora-batch commands, import velmora and a short run, and the
# removal (apt purge --autoremove), after which nothing named velmora is left.
#
# The chroots live in WORK, removed at the end, also on failure, after their mounts.
# CACHE keeps debootstrap's and apt's downloaded packages between runs. JOBS=n sets
# the compilers and tests run at once inside. Exits 77 (skipped) where no chroot can
# be made: not root, no debootstrap, or the mirror cannot be reached.
set -euo pipefail

suite=$1 mode=$2 source_root=$(cd "$3" && pwd) work=$4 cache=$5
jobs=${JOBS:-$(nproc)}

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Each part's wall-clock time, printed for the record (never asserted).
part_start=$SECONDS
part() {
  local now=$SECONDS
  [ -z "${part_name:-}" ] || echo "== $suite: $part_name took $((now - part_start)) s"
  part_name=$1 part_start=$now
  [ -z "$part_name" ] || echo "== $suite: $part_name"
}

[ "$(id -u)" -eq 0 ] || skip "debootstrap and chroot need root"
command -v debootstrap >/dev/null 2>&1 || skip "debootstrap is not installed (scripts/deps.sh test installs it)"
[ -e "/usr/share/debootstrap/scripts/$suite" ] || skip "this debootstrap does not know $suite"

# The Debian mirror this machine's apt uses: the first deb URI of a deb822 .sources
# file or of sources.list whose address is a Debian archive (not the security one).
mirror() {
  {
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i }'
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; break } }'
  } | grep -E '/debian/?$' | grep -v security | head -n 1
}
url=$(mirror) || true
[ -n "$url" ] || skip "no Debian mirror among this machine's apt sources"
curl_or_wget() {
  if command -v curl >/dev/null 2>&1; then curl -fsS --max-time 30 -o /dev/null "$1"; else wget -q -T 30 -O /dev/null "$1"; fi
}
curl_or_wget "${url%/}/dists/$suite/Release" 2>/dev/null || skip "$url has no $suite (dists/$suite/Release unreachable)"

mkdir -p "$work" "$cache/$suite/debootstrap" "$cache/$suite/apt/partial"
work=$(cd "$work" && pwd)
cache=$(cd "$cache" && pwd)

# Mounts made here, newest last; every chroot folder made here.
mounts=()
roots=()
cleanup() {
  local status=$? i root pid
  for root in "${roots[@]}"; do
    # Processes still running inside (a daemon a test left), by pid.
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
      [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ] && kill -9 "$pid" 2>/dev/null || true
    done
  done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -l "${mounts[i]}" 2>/dev/null || true
  done
  for root in "${roots[@]}"; do
    # Only once nothing is mounted below it, and never across into another file system.
    if grep -q " $root/" /proc/mounts; then
      echo "still mounted under $root, left in place: $(grep " $root/" /proc/mounts | awk '{ print $2 }')" >&2
      status=1
    else
      rm -rf --one-file-system "$root"
    fi
  done
  exit $status
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# make_chroot NAME: a clean minimal SUITE in WORK/NAME, with /proc, /sys, /dev and apt's
# package cache mounted; its path in `root`.
make_chroot() {
  root="$work/$1"
  # What a run that was killed left mounted there, first.
  local stale
  for stale in $(awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r); do
    umount -l "$stale"
  done
  rm -rf --one-file-system "$root"
  roots+=("$root")
  debootstrap --variant=minbase --cache-dir="$cache/$suite/debootstrap" "$suite" "$root" "$url" \
    >"$work/$1-debootstrap.log" 2>&1 || { tail -n 30 "$work/$1-debootstrap.log" >&2; fail "debootstrap $suite"; }
  local m
  mount -t proc proc "$root/proc" && mounts+=("$root/proc")
  mount -t sysfs sysfs "$root/sys" && mounts+=("$root/sys")
  for m in dev dev/pts; do
    mount --bind "/$m" "$root/$m" && mounts+=("$root/$m")
  done
  mount --bind "$cache/$suite/apt" "$root/var/cache/apt/archives" && mounts+=("$root/var/cache/apt/archives")
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  # The certificate authorities this machine added to its own (a proxy's, say), so
  # that npm reaches its registry from inside as it does from here; ca-certificates
  # takes them in when deps.sh installs it.
  if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  fi
  # Keep what apt downloads (the cache above), and no prompts.
  echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$root/etc/apt/apt.conf.d/90keep"
  rm -f "$root/etc/apt/apt.conf.d/docker-clean"
}

# in_chroot COMMAND: COMMAND by bash inside the chroot `root`, with a clean environment.
in_chroot() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive JOBS="$jobs" TERM=dumb \
    ${NODE_EXTRA_CA_CERTS:+NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt} \
    /bin/bash -c "set -euo pipefail; $1"
}

debs=()
build_part() {
  part "clean chroot for the build"
  make_chroot build
  mkdir -p "$root/src"
  "$source_root/scripts/source-copy.sh" "$root/src/velmora"
  if [ "$mode" = full ]; then
    part "scripts/deps.sh build package test"
    in_chroot "cd /src/velmora && scripts/deps.sh build package test" >"$work/deps.log" 2>&1 \
      || { tail -n 40 "$work/deps.log" >&2; fail "scripts/deps.sh on $suite"; }
    echo "installed: $(in_chroot "dpkg-query -W -f='\${db:Status-Abbrev}\n' | grep -c '^ii'") packages"
    # A second call installs nothing: every name is there, a virtual one through the
    # package that provides it (libqt6opengl6-dev on Debian 13).
    in_chroot "cd /src/velmora && scripts/deps.sh build package test" >"$work/deps-again.log" 2>&1 \
      || { tail -n 20 "$work/deps-again.log" >&2; fail "scripts/deps.sh a second time on $suite"; }
    if grep -q '^Installing' "$work/deps-again.log"; then
      fail "scripts/deps.sh installs again on its second call: $(grep '^Installing' "$work/deps-again.log")"
    fi
    part "build with warnings as errors"
    in_chroot "cd /src/velmora && cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_WERROR=ON >/dev/null && cmake --build build -j $jobs" \
      >"$work/build.log" 2>&1 || { grep -E 'error|warning' "$work/build.log" | head -n 40 >&2; fail "the build on $suite"; }
    part "the fuzz target with the distribution's clang"
    in_chroot "cd /src/velmora && cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release >/dev/null && cmake --build build-fuzz -j $jobs && mkdir -p build-fuzz/corpus && build-fuzz/fuzz_part_reader -runs=2000 -max_len=8192 build-fuzz/corpus" \
      >"$work/fuzz.log" 2>&1 || { tail -n 40 "$work/fuzz.log" >&2; fail "the fuzz target on $suite"; }
    echo "fuzz target built with $(in_chroot "clang++ --version | head -n 1"), 2000 runs without a crash"
    part "unit, batch, Python, docs and package tests"
    # Not the browser, cluster and X tests, nor this one: they need what a chroot lacks
    # (a browser sandbox, daemons, a display) or are this test.
    in_chroot "cd /src/velmora && QT_QPA_PLATFORM=offscreen ctest --test-dir build -LE 'browser|cluster|x11|chroot' --output-on-failure -j $jobs" \
      >"$work/ctest.log" 2>&1 || { tail -n 80 "$work/ctest.log" >&2; fail "tests on $suite"; }
    grep -E 'tests passed|tests failed' "$work/ctest.log"
  fi
  part "scripts/package.sh"
  in_chroot "cd /src/velmora && scripts/package.sh" >"$work/package.log" 2>&1 \
    || { tail -n 40 "$work/package.log" >&2; fail "scripts/package.sh on $suite"; }
  [ "$mode" = full ] || echo "installed for the package build: $(in_chroot "dpkg-query -W -f='\${db:Status-Abbrev}\n' | grep -c '^ii'") packages"
  local package deb
  mkdir -p "$work/debs"
  for package in velmora-batch velmora python3-velmora; do
    deb=$(echo "$root/src/velmora/build/${package}"_*.deb)
    [ -f "$deb" ] || fail "scripts/package.sh made no $package"
    cp "$deb" "$work/debs/"
    debs+=("$(basename "$deb")")
  done
  ls -l "$work/debs"
}

# new_packages ARGS: how many packages `apt-get install ARGS` would install.
new_packages() {
  in_chroot "cd /debs && apt-get install -s $1" | awk '/newly installed/ { print $3 }'
}

install_part() {
  part "clean chroot for the packages"
  make_chroot install
  mkdir -p "$root/debs"
  cp "$work/debs/"*.deb "$root/debs/"
  in_chroot "apt-get update -qq"
  local all batch_only
  all=$(printf ' ./%s' "${debs[@]}")
  batch_only=" ./${debs[0]}"
  echo "apt would install: all three $(new_packages "$all") packages with recommends," \
    "$(new_packages "--no-install-recommends $all") without; velmora-batch alone" \
    "$(new_packages "$batch_only") with, $(new_packages "--no-install-recommends $batch_only") without"
  part "apt install of the three packages"
  in_chroot "cd /debs && apt-get install -y -qq --no-install-recommends $all" >"$work/install.log" 2>&1 \
    || { tail -n 40 "$work/install.log" >&2; fail "apt install on $suite"; }
  part "the installed programs and module"
  local out
  out=$(in_chroot "velmora --help") || fail "velmora --help without a display on $suite: $out"
  grep -q -- '--population' <<<"$out" || fail "velmora --help lists no --population: $out"
  out=$(in_chroot "velmora-batch --version") || fail "velmora-batch --version"
  echo "$out"
  # The README's runnable velmora-batch commands, as they stand there.
  awk '/^<!-- runnable -->$/ { marked = 1; next }
       marked && /^```sh$/ { inside = 1; next }
       inside && /^```/ { inside = 0; marked = 0; print ""; next }
       inside { print; next }
       { marked = 0 }' "$source_root/README.md" >"$root/tmp/readme.sh"
  grep -q velmora-batch "$root/tmp/readme.sh" || fail "no runnable velmora-batch command found in README.md"
  in_chroot "mkdir -p /tmp/readme && cd /tmp/readme && bash -euo pipefail /tmp/readme.sh >/tmp/readme.log" \
    || { tail -n 20 "$root/tmp/readme.log" >&2; fail "README's velmora-batch commands on $suite"; }
  echo "the README's velmora-batch commands: $(grep -c velmora-batch "$root/tmp/readme.sh") ran"
  out=$(in_chroot "cd /tmp && python3 -c 'import velmora; r = velmora.run(population=\"C=10,D=10,TT=5\", games=200, replicates=2, progress=False); print(velmora.__version__, len(r.rows), velmora.__file__)'") \
    || fail "import velmora on $suite"
  echo "import velmora: $out"
  part "apt purge --autoremove"
  in_chroot "apt-get purge -y -qq --autoremove velmora velmora-batch python3-velmora" >"$work/purge.log" 2>&1 \
    || { tail -n 20 "$work/purge.log" >&2; fail "apt purge on $suite"; }
  out=$(in_chroot "dpkg-query -W -f='\${db:Status-Abbrev} \${Package}\n' | grep velmora || true")
  [ -z "$out" ] || fail "dpkg still knows: $out"
  out=$(in_chroot "find / -xdev \( -path /debs -o -path /tmp -o -path /proc -o -path /sys -o -path /dev -o -path /var/cache/apt \) -prune -o -iname '*velmora*' -print")
  [ -z "$out" ] || fail "left behind after the removal: $out"
  echo "removed without a trace of velmora"
}

build_part
install_part
part ""
