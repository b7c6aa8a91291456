#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Copies the source tree into a new folder DEST, for a package build that must not
# write into the tree or next to it (dpkg-buildpackage puts its files in the parent
# folder): in a git checkout the tracked and the new untracked files, so that what is
# being changed is what gets built; elsewhere everything but the build folders.
#
#   scripts/source-copy.sh DEST
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dest=$1
[ ! -e "$dest" ] || { echo "scripts/source-copy.sh: $dest exists already" >&2; exit 2; }
mkdir -p "$dest"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Deleted but not yet committed files are listed by ls-files and skipped here.
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$dest"
else
  tar -C "$root" --exclude='./build' --exclude='./build-*' --exclude='./tests/browser/node_modules' \
    --exclude='./compile_commands.json' -cf - . | tar -xf - -C "$dest"
fi
