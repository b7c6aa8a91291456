#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests of the Debian packages, with Debian's own tools.
#
#   package_test.sh STEP BUILD_DIR VERSION APP_ID PYTHON
#
# PYTHON is the interpreter the Python module was built for (Debian's python3, which
# the package build uses too).
#
# STEP "build" makes the three packages from debian/ with dpkg-buildpackage, in a copy
# of the source under BUILD_DIR/package-test, and unpacks velmora and velmora-batch
# there (root/); the other steps read what "build" left:
#   contents      each package's file list, modes, control fields and ELF files,
#                 Debian's hardening in the programs
#   reproducible  a second build from another folder gives the same .deb files, byte
#                 for byte, whose files are dated by debian/changelog, not the clock
#   validate      desktop-file-validate, appstreamcli validate --no-net, the manual pages
#   run           velmora-batch --version, and velmora's main window under Xvfb
#   python        python3-velmora unpacked elsewhere: import velmora, run an experiment
#   install       cmake --install --prefix /usr/local puts a module python3 imports there
#   lintian       lintian on the source and the packages: no error and no warning
set -euo pipefail

step=$1
build_dir=$(cd "$2" && pwd)
version=$3
app_id=$4
python=$5
source_root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-$(nproc)}

work="$build_dir/package-test"
root="$work/root"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Qt wants a private runtime folder of its own (mode 700) even for --help; the
# unpacked programs get one in the test's folder.
scratch_runtime="$work/xdg-runtime"

# the_deb [PACKAGE]: the .deb of PACKAGE (velmora by default) that "build" made.
the_deb() {
  local package=${1:-velmora}
  local debs=("$work/${package}_${version}"_*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one ${package}_${version}_<arch>.deb in $work"
  echo "${debs[0]}"
}

# The packages debian/control makes.
packages=(velmora-batch velmora python3-velmora)

# package_build DIR: dpkg-buildpackage in a fresh copy of the source under DIR, its
# log in DIR/build.log; the .deb files end up in DIR.
package_build() {
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir"
  "$source_root/scripts/source-copy.sh" "$dir/velmora-$version"
  (cd "$dir/velmora-$version" && dpkg-buildpackage -us -uc -j"$jobs") >"$dir/build.log" 2>&1 \
    || { tail -n 60 "$dir/build.log" >&2; fail "dpkg-buildpackage failed (log: $dir/build.log)"; }
}

# check_control DEB PACKAGE: the control fields every package must have right.
check_control() {
  local deb=$1 package=$2 description
  local -A fields
  local name
  for name in Package Version Architecture Section Priority Maintainer; do
    fields[$name]=$(dpkg-deb -f "$deb" "$name")
  done
  [ "${fields[Package]}" = "$package" ] || fail "$package: Package field ${fields[Package]}"
  [ "${fields[Version]}" = "$version" ] || fail "$package: Version field ${fields[Version]}, expected $version"
  [ "${fields[Architecture]}" = "$(dpkg --print-architecture)" ] || fail "$package: Architecture field"
  [ -n "${fields[Section]}" ] || fail "$package: no Section"
  [ -n "${fields[Priority]}" ] || fail "$package: no Priority"
  [ -n "${fields[Maintainer]}" ] || fail "$package: no Maintainer"
  # The Description holds a synopsis and a long description of several lines.
  description=$(dpkg-deb -f "$deb" Description)
  [ "$(wc -l <<<"$description")" -ge 3 ] || fail "$package: Description has no long description"
}

# has_relation VALUE PACKAGE [VERSION_RELATION]: whether the comma-separated field VALUE
# names PACKAGE, with exactly "(VERSION_RELATION)" when that is given, else with or
# without a version.
has_relation() {
  local value=$1 package=$2 relation=${3:-} item
  local -a items
  IFS=, read -r -a items <<<"$value"
  for item in "${items[@]}"; do
    item=${item# }
    if [ -n "$relation" ]; then
      [ "$item" = "$package ($relation)" ] && return 0
    else
      [ "$item" = "$package" ] || [[ "$item" == "$package ("* ]] && return 0
    fi
  done
  return 1
}

# check_elf FILE: stripped, without the compiler's .comment section, and without an
# RPATH or RUNPATH (installed, it finds its libraries where the system keeps them).
check_elf() {
  local file=$1 name=${1#"$work"/} dynamic
  file -b "$file" | grep -q ', stripped$' || fail "$name is not stripped: $(file -b "$file")"
  readelf -S -W "$file" >"$work/sections.txt"
  if grep -q ' \.comment ' "$work/sections.txt"; then fail "$name has a .comment section"; fi
  dynamic=$(readelf -d -W "$file")
  grep -q '(NEEDED)' <<<"$dynamic" || fail "$name: readelf -d shows no NEEDED entry"
  if grep -Eq '\((RPATH|RUNPATH)\)' <<<"$dynamic"; then
    fail "$name has $(grep -E '\((RPATH|RUNPATH)\)' <<<"$dynamic")"
  fi
}

step_build() {
  rm -rf "$work"
  mkdir -p "$work"
  package_build "$work"
  local arch package deb expected actual
  arch=$(dpkg --print-architecture)
  # Exactly one file per package, each named <package>_<version>_<arch>.deb; beside
  # them, the programs' debugging symbols (<package>-dbgsym), as Debian builds them.
  expected=$(for package in "${packages[@]}"; do echo "${package}_${version}_${arch}.deb"; done | LC_ALL=C sort)
  actual=$(find "$work" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' -printf '%f\n' | LC_ALL=C sort)
  [ "$actual" = "$expected" ] || fail "dpkg-buildpackage made '$(echo $actual)', expected '$(echo $expected)'"
  for package in "${packages[@]}"; do
    deb=$(the_deb "$package")
    echo "built $(basename "$deb"), $(stat -c %s "$deb") bytes"
  done
  dpkg-deb -x "$(the_deb velmora-batch)" "$root"
  dpkg-deb -x "$(the_deb velmora)" "$root"
}

# check_files DEB EXPECTED: the package's regular files are EXPECTED (one path a line),
# no more and no less; directories 0755, programs in /usr/bin 0755, other files 0644,
# nothing but files and directories.
check_files() {
  local deb=$1 expected actual package
  package=$(dpkg-deb -f "$deb" Package)
  actual=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ { print $6 }' | LC_ALL=C sort)
  expected=$(LC_ALL=C sort <<<"$2")
  if [ "$actual" != "$expected" ]; then
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    fail "$package: file list differs from the expected one (< expected, > in the package)"
  fi
  dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { bad = 1; print "directory mode: " $0 }
    $1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x" { bad = 1; print "program mode: " $0 }
    $1 ~ /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--" { bad = 1; print "file mode: " $0 }
    $1 !~ /^[-d]/ { bad = 1; print "neither file nor directory: " $0 }
    END { exit bad }' >&2 || fail "$package: file modes"
}

# check_hardening FILE: built with dpkg-buildflags' hardening: position-independent,
# full RELRO (read-only after relocation, bound at start) and a stack protector.
# Whether fortified calls appear depends on what the code calls (the window leaves
# nearly all of it to Qt), so _FORTIFY_SOURCE is checked in the compiler's command
# lines instead (check_build_flags).
check_hardening() {
  local file=$1 name=${1#"$work"/}
  # Here-strings, not pipes: grep -q ends a pipe early, and pipefail would count that.
  grep -Eq 'Type:[[:space:]]+DYN' <<<"$(readelf -h -W "$file")" || fail "$name is not position-independent"
  grep -q 'GNU_RELRO' <<<"$(readelf -l -W "$file")" || fail "$name has no RELRO segment"
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$(readelf -d -W "$file")" \
    || fail "$name is not bound at start (BIND_NOW)"
  grep -q '__stack_chk_fail' <<<"$(readelf --dyn-syms -W "$file")" || fail "$name has no stack protector (__stack_chk_fail)"
}

# check_build_flags: every compiler call of the package build (debhelper shows them)
# had dpkg-buildflags' hardening: fortified C library calls, the strong stack
# protector, format-string errors.
check_build_flags() {
  local compiles flag missing
  # The lesson page's WebAssembly (--target=wasm32-wasi) is left out: glibc's fortified
  # calls and the stack protector's runtime do not exist there, and the browser bounds
  # the module's memory whatever it does.
  compiles=$(grep -E '^\[[0-9]+/[0-9]+\] .* -c /' "$work/build.log" | grep -vF -- '--target=wasm32-wasi') \
    || fail "no compiler call in $work/build.log"
  for flag in -D_FORTIFY_SOURCE= -fstack-protector-strong -Werror=format-security; do
    missing=$(grep -vF -- "$flag" <<<"$compiles" | head -n 1 || true)
    [ -z "$missing" ] || fail "a compiler call without $flag: $missing"
  done
  echo "$(wc -l <<<"$compiles") compiler calls, each with -D_FORTIFY_SOURCE, -fstack-protector-strong and -Werror=format-security"
}

step_contents() {
  local deb batch_deb
  # The packages' copyright files are the ones dist/ and python/dist/ keep for every
  # install; debian/ holds copies (lintian wants files there, not links).
  cmp "$source_root/dist/copyright" "$source_root/debian/copyright" \
    || fail "debian/copyright is not dist/copyright: cp dist/copyright debian/copyright"
  cmp "$source_root/python/dist/copyright" "$source_root/debian/python3-velmora.copyright" \
    || fail "debian/python3-velmora.copyright is not python/dist/copyright: cp python/dist/copyright debian/python3-velmora.copyright"
  batch_deb=$(the_deb velmora-batch)
  check_files "$batch_deb" "$(
    cat <<EOF
./usr/bin/velmora-batch
./usr/share/doc/velmora-batch/changelog.gz
./usr/share/doc/velmora-batch/copyright
./usr/share/man/man1/velmora-batch.1.gz
EOF
  )"
  dpkg-deb -I "$batch_deb"
  check_control "$batch_deb" velmora-batch
  # A cluster node gets the C and C++ runtime and zlib, nothing of Qt or X.
  local depends item name
  local -a items
  depends=$(dpkg-deb -f "$batch_deb" Depends)
  IFS=, read -r -a items <<<"$depends"
  for item in "${items[@]}"; do
    name=$(awk '{ print $1 }' <<<"$item")
    case "$name" in
      libc6 | libgcc-s1 | libstdc++6 | zlib1g) ;;
      *) fail "velmora-batch depends on $name, beyond the C and C++ runtime and zlib: $depends" ;;
    esac
  done
  for name in libc6 libstdc++6 zlib1g; do
    has_relation "$depends" "$name" || fail "velmora-batch: Depends lacks $name: $depends"
  done
  if readelf -d -W "$root/usr/bin/velmora-batch" | grep -E '\(NEEDED\).*(Qt|X11|xcb)'; then
    fail "velmora-batch links Qt or X"
  fi

  deb=$(the_deb)
  check_files "$deb" "$(
    cat <<EOF
./usr/bin/velmora
./usr/share/applications/$app_id.desktop
./usr/share/doc/velmora/changelog.gz
./usr/share/doc/velmora/copyright
./usr/share/icons/hicolor/128x128/apps/$app_id.png
./usr/share/icons/hicolor/16x16/apps/$app_id.png
./usr/share/icons/hicolor/22x22/apps/$app_id.png
./usr/share/icons/hicolor/24x24/apps/$app_id.png
./usr/share/icons/hicolor/256x256/apps/$app_id.png
./usr/share/icons/hicolor/32x32/apps/$app_id.png
./usr/share/icons/hicolor/48x48/apps/$app_id.png
./usr/share/icons/hicolor/64x64/apps/$app_id.png
./usr/share/icons/hicolor/scalable/apps/$app_id.svg
./usr/share/man/man1/velmora.1.gz
./usr/share/metainfo/$app_id.metainfo.xml
./usr/share/velmora/velmora.html
EOF
  )"
  dpkg-deb -I "$deb"
  check_control "$deb" velmora
  # The lesson page holds its WebAssembly module ("\0asm" in base64), so it opens offline.
  grep -q '<script id="lesson-wasm" type="application/octet-stream">AGFzbQ' "$root/usr/share/velmora/velmora.html" \
    || fail "usr/share/velmora/velmora.html holds no WebAssembly module"
  field() { dpkg-deb -f "$deb" "$1"; }
  # shlibdeps: the dependencies come from the binaries, Qt 6 Widgets among them.
  grep -Eq '(^|, )libqt6widgets6( \(|,|$)' <<<"$(field Depends)" \
    || fail "Depends lacks libqt6widgets6: $(field Depends)"
  grep -Eq '(^|, )libc6( \(|,|$)' <<<"$(field Depends)" || fail "Depends lacks libc6: $(field Depends)"
  # The companion window's charts.
  grep -Eq '(^|, )libqt6charts6( \(|,|$)' <<<"$(field Depends)" \
    || fail "Depends lacks libqt6charts6: $(field Depends)"
  # The window's layout is measured in Liberation Sans; velmora-batch of the same build.
  has_relation "$(field Depends)" fonts-liberation2 || fail "velmora: Depends lacks fonts-liberation2: $(field Depends)"
  has_relation "$(field Depends)" velmora-batch "= $version" \
    || fail "velmora: Depends lacks velmora-batch (= $version): $(field Depends)"
  [ "$(field Description | head -n 1)" != "$(dpkg-deb -f "$batch_deb" Description | head -n 1)" ] \
    || fail "velmora-batch has velmora's synopsis"
  local program
  for program in velmora velmora-batch; do
    check_elf "$root/usr/bin/$program"
    check_hardening "$root/usr/bin/$program"
  done
  check_build_flags

  contents_python
}

# python3-velmora: the module's files in Debian's dist-packages, the compiled part
# named for the Python it was built for, nothing executable.
contents_python() {
  local deb suffix python_version next_version unpacked
  deb=$(the_deb python3-velmora)
  suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
  python_version=$("$python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
  next_version=$("$python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1] + 1}")')
  local dir=./usr/lib/python3/dist-packages/velmora
  check_files "$deb" "$(
    cat <<EOF
$dir/__init__.py
$dir/__init__.pyi
$dir/_frames.py
$dir/_velmora$suffix
$dir/plot.py
$dir/plot.pyi
$dir/py.typed
./usr/share/doc/python3-velmora/changelog.gz
./usr/share/doc/python3-velmora/copyright
EOF
  )"

  dpkg-deb -I "$deb"
  check_control "$deb" python3-velmora
  local depends recommends relation
  [ "$(dpkg-deb -f "$deb" Section)" = python ] || fail "python3-velmora: Section $(dpkg-deb -f "$deb" Section)"
  # The compiled part loads only in the Python it was built for (dh_python3 reads its
  # ABI tag); shlibdeps adds the C and C++ libraries it links.
  depends=$(dpkg-deb -f "$deb" Depends)
  has_relation "$depends" python3 ">= $python_version~" || fail "python3-velmora: Depends lacks python3 (>= $python_version~): $depends"
  has_relation "$depends" python3 "<< $next_version" || fail "python3-velmora: Depends lacks python3 (<< $next_version): $depends"
  for relation in python3-numpy python3-pandas libc6 libstdc++6; do
    has_relation "$depends" "$relation" || fail "python3-velmora: Depends lacks $relation: $depends"
  done
  recommends=$(dpkg-deb -f "$deb" Recommends)
  for relation in python3-matplotlib python3-tqdm; do
    has_relation "$recommends" "$relation" || fail "python3-velmora: Recommends lacks $relation: $recommends"
  done
  [ "$(dpkg-deb -f "$deb" Description | head -n 1)" != "$(dpkg-deb -f "$(the_deb)" Description | head -n 1)" ] \
    || fail "python3-velmora has velmora's synopsis"
  # postinst byte-compiles the module, prerm removes what that wrote.
  unpacked="$work/python3-velmora-control"
  rm -rf "$unpacked"
  dpkg-deb -e "$deb" "$unpacked"
  grep -Eq '(^|[[:space:];])py3compile -p python3-velmora' "$unpacked/postinst" || fail "python3-velmora: postinst does not run py3compile"
  grep -Eq '(^|[[:space:];])py3clean -p python3-velmora' "$unpacked/prerm" || fail "python3-velmora: prerm does not run py3clean"

  unpacked="$work/python3-velmora-root"
  rm -rf "$unpacked"
  dpkg-deb -x "$deb" "$unpacked"
  check_elf "$unpacked/usr/lib/python3/dist-packages/velmora/_velmora$suffix"
}

# A second build, from a copy in another folder: the .deb files must be the first
# build's, byte for byte. Every file in them is dated at most debian/changelog's latest
# entry (SOURCE_DATE_EPOCH, which dpkg-buildpackage takes from there), not the time of
# the build.
step_reproducible() {
  local again="$work/again" package first second epoch newest
  package_build "$again"
  local -a debs=("$work"/*_"$version"_*.deb "$work"/*_"$version"_*.ddeb)
  for first in "${debs[@]}"; do
    [ -f "$first" ] || continue
    second="$again/$(basename "$first")"
    [ -f "$second" ] || fail "the second build made no $(basename "$first")"
    cmp "$first" "$second" || fail "$(basename "$first") differs between two builds"
    echo "$(basename "$first"): the same $(stat -c %s "$first") bytes twice"
  done
  epoch=$(cd "$source_root" && dpkg-parsechangelog -S Timestamp)
  for package in "${packages[@]}"; do
    newest=$(dpkg-deb --fsys-tarfile "$(the_deb "$package")" | tar -tv --full-time --utc -f - |
      awk '{ print $4 " " $5 }' | LC_ALL=C sort | tail -n 1)
    [ "$(date -u -d "$newest" +%s)" -le "$epoch" ] \
      || fail "$package has a file dated $newest, after debian/changelog's $(date -u -d "@$epoch" '+%F %T')"
  done
  echo "every file dated at most $(date -u -d "@$epoch" '+%F %T'), debian/changelog's latest entry"
  rm -rf "$again"
}

step_validate() {
  desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || fail "desktop-file-validate"
  local desktop="$root/usr/share/applications/$app_id.desktop"
  local key
  for key in Name GenericName Comment Keywords; do
    grep -q "^$key=." "$desktop" || fail "desktop entry lacks $key"
  done
  grep -qx 'Categories=Education;Science;' "$desktop" || fail "desktop entry Categories"
  grep -qx "Icon=$app_id" "$desktop" || fail "desktop entry Icon is not $app_id"
  grep -qx 'Exec=velmora' "$desktop" || fail "desktop entry Exec"
  # The action that starts with the companion window.
  grep -qx 'Actions=companion;' "$desktop" || fail "desktop entry Actions"
  sed -n '/^\[Desktop Action companion\]$/,/^\[/p' "$desktop" | grep -qx 'Exec=velmora --companion' \
    || fail "desktop action companion does not run velmora --companion"

  # Errors and warnings fail; infos and pedantic notes do not.
  appstreamcli validate --no-net --explain "$root/usr/share/metainfo/$app_id.metainfo.xml" \
    || fail "appstreamcli validate --no-net"
  local metainfo="$root/usr/share/metainfo/$app_id.metainfo.xml"
  grep -q "<id>$app_id</id>" "$metainfo" || fail "metainfo id"
  grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" || fail "metainfo launchable"
  grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo release is not $version"
  grep -Eq '<url type="homepage">https?://[^<]+</url>' "$metainfo" || fail "metainfo has no homepage"
  sed -n '/<developer /,/<\/developer>/p' "$metainfo" | grep -Eq '^ *<name>[^<]+</name>$' \
    || fail "metainfo has no developer block with a name"
  # The screenshot's stated size is the size of docs/screenshot.png, the file published.
  local stated actual_size
  stated=$(grep -o '<image type="source" width="[0-9]*" height="[0-9]*"' "$metainfo" |
    sed -E 's/.*width="([0-9]+)" height="([0-9]+)"/\1 x \2/')
  actual_size=$(file -b "$source_root/docs/screenshot.png" | grep -oE '[0-9]+ x [0-9]+')
  [ -n "$stated" ] && [ "$stated" = "$actual_size" ] \
    || fail "metainfo states the screenshot as '$stated', docs/screenshot.png is $actual_size"
  echo "screenshot: $stated, as the file"

  # Icons: each PNG has the size its folder names.
  local size png
  for size in 16 22 24 32 48 64 128 256; do
    png="$root/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
    file -b "$png" | grep -q "^PNG image data, $size x $size," || fail "$png: $(file -b "$png")"
  done

  # Manual pages: no warning from groff or man, and the version in the header.
  local page out
  for page in velmora velmora-batch; do
    local gz="$root/usr/share/man/man1/$page.1.gz"
    out=$(zcat "$gz" | groff -man -ww -z 2>&1) || fail "groff on $page.1: $out"
    [ -z "$out" ] || fail "groff warns on $page.1: $out"
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$gz" 2>&1 >/dev/null) || fail "man on $page.1: $out"
    [ -z "$out" ] || fail "man warns on $page.1: $out"
    # Not grep -q: it would leave zcat writing to a closed pipe (pipefail), which a page
    # longer than the pipe holds turns into a failure.
    zcat "$gz" | grep "^\.TH .*\"Velmora $version\"" >/dev/null || fail "$page.1 does not carry version $version"
    LC_ALL=C.UTF-8 lexgrog "$gz" | grep -q ": \"$page - " || fail "$page.1 has no whatis entry: $(lexgrog "$gz")"
  done

  # Every option each program's --help lists has its paragraph in its manual page.
  local program options option manual missing
  mkdir -p -m 700 "$scratch_runtime"
  for program in velmora-batch velmora; do
    options=$(QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$scratch_runtime" "$root/usr/bin/$program" --help \
      | grep -oE '(^|[^[:alnum:]-])--[a-z][a-z-]*' | grep -oE -- '--[a-z][a-z-]*' | sort -u)
    [ -n "$options" ] || fail "$program --help lists no options"
    manual=$(zcat "$root/usr/share/man/man1/$program.1.gz")
    missing=()
    for option in $options; do
      local escaped=${option//-/\\\\-}
      grep -Eq "^\.(B|BI|BR) $escaped( |$)" <<<"$manual" || missing+=("$option")
    done
    [ ${#missing[@]} -eq 0 ] || fail "$program.1 does not document: ${missing[*]}"
    echo "$program: documented options: $(echo $options)"
  done
}

step_run() {
  local out
  out=$("$root/usr/bin/velmora-batch" --version)
  [ "$out" = "velmora-batch $version" ] || fail "velmora-batch --version printed '$out', expected 'velmora-batch $version'"
  echo "$out"
  mkdir -p -m 700 "$scratch_runtime"
  out=$(QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$scratch_runtime" "$root/usr/bin/velmora" --version)
  [ "$out" = "velmora $version" ] || fail "velmora --version printed '$out', expected 'velmora $version'"
  echo "$out"

  # velmora under its own X server and window manager, with its own home and temp
  # folders; everything started here is stopped by pid on the way out.
  # Globals, not locals: the EXIT trap runs after this function has returned.
  scratch=$(mktemp -d "$work/run.XXXXXX")
  mkdir -m 700 "$scratch/runtime"
  xvfb_pid="" wm_pid="" app_pid=""
  cleanup() {
    local pid
    for pid in $app_pid $wm_pid $xvfb_pid; do
      kill "$pid" 2>/dev/null || true
    done
    for pid in $app_pid $wm_pid $xvfb_pid; do
      wait "$pid" 2>/dev/null || true
    done
    rm -rf "$scratch"
  }
  trap cleanup EXIT
  trap 'exit 143' TERM INT HUP

  exec {display_fd}>"$scratch/display"
  Xvfb -displayfd "$display_fd" -screen 0 1024x768x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec {display_fd}>&-
  local deadline=$((SECONDS + 10))
  while ((SECONDS < deadline)); do
    [ -s "$scratch/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { cat "$scratch/xvfb.log" >&2; fail "Xvfb did not start"; }
    sleep 0.1
  done
  [ -s "$scratch/display" ] || fail "Xvfb gave no display within 10 s"
  local display=":$(head -n 1 "$scratch/display")"

  local -a env_vars=(
    DISPLAY="$display" HOME="$scratch" TMPDIR="$scratch" XDG_RUNTIME_DIR="$scratch/runtime"
    XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" XDG_DATA_HOME="$scratch/data"
    XDG_DATA_DIRS="$root/usr/share:/usr/share" # the package's icons, as if installed
  )
  env "${env_vars[@]}" openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
  wm_pid=$!
  local wm_ready=""
  deadline=$((SECONDS + 10))
  while ((SECONDS < deadline)); do
    env "${env_vars[@]}" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && wm_ready=1 && break
    sleep 0.1
  done
  [ -n "$wm_ready" ] || { cat "$scratch/openbox.log" >&2; fail "openbox did not start within 10 s"; }

  env -u QT_QPA_PLATFORM "${env_vars[@]}" QT_QPA_PLATFORM=xcb "$root/usr/bin/velmora" >"$scratch/velmora.log" 2>&1 &
  app_pid=$!

  # The main window, by its caption (with its leading space), visible on the screen.
  local window=""
  deadline=$((SECONDS + 30))
  while ((SECONDS < deadline)); do
    window=$(env "${env_vars[@]}" xdotool search --onlyvisible --name '^ Velmora 2006 version 1$' 2>/dev/null | head -n 1) || true
    [ -n "$window" ] && break
    kill -0 "$app_pid" 2>/dev/null || { cat "$scratch/velmora.log" >&2; fail "velmora ended before showing its window"; }
    sleep 0.1
  done
  [ -n "$window" ] || { cat "$scratch/velmora.log" >&2; fail "no main window within 30 s"; }
  env "${env_vars[@]}" xwininfo -id "$window" | grep -q 'Map State: IsViewable' || fail "main window not viewable"
  echo "main window $window: $(env "${env_vars[@]}" xwininfo -id "$window" | grep -E 'Width|Height' | tr -s ' ' | tr '\n' ' ')"
  # The menu entry's StartupWMClass names the window's WM_CLASS, so docks group them.
  local wm_class startup_class
  wm_class=$(env "${env_vars[@]}" xprop -id "$window" WM_CLASS)
  startup_class=$(sed -n 's/^StartupWMClass=//p' "$root/usr/share/applications/$app_id.desktop")
  grep -q "\"$startup_class\"" <<<"$wm_class" || fail "StartupWMClass=$startup_class is not in $wm_class"
  echo "$wm_class"
  # The title bar's and task switchers' icon: the package's theme icon.
  # (Into a file: grep -q would end the pipe early, and pipefail would count that.)
  env "${env_vars[@]}" xprop -id "$window" _NET_WM_ICON >"$scratch/icon.txt"
  grep -q '^_NET_WM_ICON(CARDINAL) = ' "$scratch/icon.txt" || fail "the main window has no icon"
  echo "the main window has an icon"

  # Close it as a user would (the window manager asks it to close) and wait for exit 0.
  env "${env_vars[@]}" wmctrl -i -c "$window"
  local status=""
  deadline=$((SECONDS + 30))
  while ((SECONDS < deadline)); do
    if ! kill -0 "$app_pid" 2>/dev/null; then
      wait "$app_pid" && status=0 || status=$?
      app_pid=""
      break
    fi
    sleep 0.1
  done
  [ -n "$status" ] || fail "velmora still running 30 s after its window was asked to close"
  [ "$status" -eq 0 ] || { cat "$scratch/velmora.log" >&2; fail "velmora exited with $status"; }
  echo "velmora closed with exit status 0"
}

# The module from the unpacked package alone: run from a folder outside the source and
# build trees (so that neither python/velmora nor build/python can stand in for it),
# with only the unpacked dist-packages added to Python's path.
step_python() {
  local deb tree out
  deb=$(the_deb python3-velmora)
  # A global, for the EXIT trap.
  python_scratch=$(mktemp -d)
  trap 'rm -rf "$python_scratch"' EXIT
  tree="$python_scratch/tree"
  dpkg-deb -x "$deb" "$tree"
  mkdir "$python_scratch/cwd"
  out=$(cd "$python_scratch/cwd" \
    && env -u PYTHONHOME -u PYTHONSTARTUP PYTHONNOUSERSITE=1 PYTHONDONTWRITEBYTECODE=1 \
      PYTHONPATH="$tree/usr/lib/python3/dist-packages" "$python" -c '
import os, sys
import velmora
r = velmora.run(population="C=10,D=10,TT=5", games=200, replicates=2)
assert len(r.rows) > 0, "no rows"
tree = os.path.realpath(sys.argv[1])
for module in (velmora, velmora._velmora):
    path = os.path.realpath(module.__file__)
    assert path.startswith(tree + os.sep), f"{module.__name__} comes from {path}"
print(velmora.__version__, len(r.rows), "rows, the module from", os.path.dirname(velmora._velmora.__file__))
' "$tree") || fail "import velmora from the unpacked python3-velmora"
  echo "$out"
  [ "${out%% *}" = "$version" ] || fail "velmora.__version__ is ${out%% *}, expected $version"
}

# `cmake --install --prefix /usr/local` (into a scratch DESTDIR): the module lands in a
# folder on the interpreter's own sys.path for that prefix, and imports from there.
step_install() {
  local out site
  # A global, for the EXIT trap.
  install_scratch=$(mktemp -d)
  trap 'rm -rf "$install_scratch"' EXIT
  local dest=$install_scratch
  DESTDIR="$dest" cmake --install "$build_dir" --prefix /usr/local >"$dest/install.log" 2>&1 \
    || { cat "$dest/install.log" >&2; fail "cmake --install --prefix /usr/local"; }
  site=$(cd "$dest" && find . -path '*/velmora/__init__.py' -printf '%h\n' | sed 's|^\.||; s|/velmora$||')
  [ -n "$site" ] || fail "cmake --install put no velmora/__init__.py under /usr/local"
  "$python" -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "$site" \
    || fail "the module went to $site, which $python does not read: $("$python" -c 'import sys; print(sys.path)')"
  out=$(cd "$dest" && env -u PYTHONHOME PYTHONNOUSERSITE=1 PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$dest$site" \
    "$python" -c 'import velmora; print(velmora.__version__, velmora.__file__)') || fail "import velmora from $site"
  echo "installed into $site: $out"
  [ "${out%% *}" = "$version" ] || fail "velmora.__version__ is ${out%% *}, expected $version"
}

step_lintian() {
  local changes
  changes=$(echo "$work"/velmora_"$version"_*.changes)
  [ -f "$changes" ] || fail "no .changes file in $work"
  echo "lintian $(basename "$changes"): the source and the three packages"
  # Errors and warnings fail; infos and pedantic notes are shown, not fatal.
  lintian --fail-on error,warning --tag-display-limit 0 --display-info --pedantic --info "$changes" \
    || fail "lintian"
}

case "$step" in
  build) step_build ;;
  contents) step_contents ;;
  validate) step_validate ;;
  run) step_run ;;
  python) step_python ;;
  reproducible) step_reproducible ;;
  install) step_install ;;
  lintian) step_lintian ;;
  *) fail "unknown step $step" ;;
esac
