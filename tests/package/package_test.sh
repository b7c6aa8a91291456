#!/usr/bin/env bash
# Tests of the Debian package, with Debian's own tools.
#
#   package_test.sh STEP BUILD_DIR VERSION APP_ID
#
# STEP "build" makes the package with cpack into BUILD_DIR/package-test and unpacks it
# there (root/); the other steps read what "build" left:
#   contents  the package's file list and control fields
#   validate  desktop-file-validate, appstreamcli validate --no-net, the manual pages
#   run       velmora-batch --version, and velmora's main window under Xvfb
#   lintian   lintian, failing on errors only
set -euo pipefail

step=$1
build_dir=$(cd "$2" && pwd)
version=$3
app_id=$4

work="$build_dir/package-test"
root="$work/root"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Qt wants a private runtime folder of its own (mode 700) even for --help; the
# unpacked programs get one in the test's folder.
scratch_runtime="$work/xdg-runtime"

the_deb() {
  local debs=("$work"/velmora_"$version"_*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one velmora_${version}_<arch>.deb in $work"
  echo "${debs[0]}"
}

step_build() {
  rm -rf "$work"
  mkdir -p "$work"
  cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
  local arch deb
  arch=$(dpkg --print-architecture)
  deb=$(the_deb)
  [ "$(basename "$deb")" = "velmora_${version}_${arch}.deb" ] || fail "package file name $(basename "$deb")"
  dpkg-deb -x "$deb" "$root"
  echo "built $(basename "$deb"), $(stat -c %s "$deb") bytes"
}

step_contents() {
  local deb expected actual
  deb=$(the_deb)
  expected=$(
    cat <<EOF
./usr/bin/velmora
./usr/bin/velmora-batch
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
./usr/share/man/man1/velmora-batch.1.gz
./usr/share/man/man1/velmora.1.gz
./usr/share/metainfo/$app_id.metainfo.xml
EOF
  )
  # Regular files only, sorted; anything more or less is a fault.
  actual=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ { print $6 }' | LC_ALL=C sort)
  expected=$(LC_ALL=C sort <<<"$expected")
  if [ "$actual" != "$expected" ]; then
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    fail "file list differs from the expected one (< expected, > in the package)"
  fi
  # No directory or file writable by others, executables only in /usr/bin.
  dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { bad = 1; print "directory mode: " $0 }
    $1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x" { bad = 1; print "program mode: " $0 }
    $1 ~ /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--" { bad = 1; print "file mode: " $0 }
    END { exit bad }' >&2 || fail "file modes"

  dpkg-deb -I "$deb"
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = velmora ] || fail "Package field"
  [ "$(field Version)" = "$version" ] || fail "Version field $(field Version), expected $version"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture field"
  [ -n "$(field Section)" ] || fail "no Section"
  [ -n "$(field Priority)" ] || fail "no Priority"
  [ -n "$(field Maintainer)" ] || fail "no Maintainer"
  # The Description holds a synopsis and a long description of several lines.
  local description
  description=$(field Description)
  [ "$(wc -l <<<"$description")" -ge 3 ] || fail "Description has no long description"
  # shlibdeps: the dependencies come from the binaries, Qt 6 Widgets among them.
  grep -Eq '(^|, )libqt6widgets6( \(|,|$)' <<<"$(field Depends)" \
    || fail "Depends lacks libqt6widgets6: $(field Depends)"
  grep -Eq '(^|, )libc6( \(|,|$)' <<<"$(field Depends)" || fail "Depends lacks libc6: $(field Depends)"
  # The companion window's charts.
  grep -Eq '(^|, )libqt6charts6( \(|,|$)' <<<"$(field Depends)" \
    || fail "Depends lacks libqt6charts6: $(field Depends)"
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
    zcat "$gz" | grep -q "^\.TH .*\"Velmora $version\"" || fail "$page.1 does not carry version $version"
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

step_lintian() {
  local deb
  deb=$(the_deb)
  # --fail-on error: warnings, infos and pedantic notes are reported, not fatal.
  lintian --fail-on error --tag-display-limit 0 --display-info --pedantic --info "$deb"
}

case "$step" in
  build) step_build ;;
  contents) step_contents ;;
  validate) step_validate ;;
  run) step_run ;;
  lintian) step_lintian ;;
  *) fail "unknown step $step" ;;
esac
