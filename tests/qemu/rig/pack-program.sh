#!/usr/bin/env bash
# Packs a dynamically linked host program for a guest that has no libraries:
# the program, its loader and every library ldd lists go into FOLDER, and
# FOLDER/run starts the program through the loader with those libraries.
#
# usage: pack-program.sh PROGRAM FOLDER   (PROGRAM: a path or a name on PATH)
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 PROGRAM FOLDER" >&2; exit 2; }
path=$(command -v "$1") || { echo "$0: $1 is not installed" >&2; exit 1; }
name=$(basename "$path")
folder=$2
mkdir -p "$folder/lib"
cp -L "$path" "$folder/$name"
ldd "$path" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
  while read -r lib; do cp -L "$lib" "$folder/lib/"; done
loader=$(ldd "$path" | awk '$1 ~ /^\/.*ld-linux/ { print $1 }')
[ -n "$loader" ] || { echo "$0: $path names no loader (a static program needs no packing)" >&2; exit 1; }
printf '#!/bin/sh\nhere=$(dirname "$0")\nexec "$here/lib/%s" --library-path "$here/lib" "$here/%s" "$@"\n' \
  "$(basename "$loader")" "$name" >"$folder/run"
chmod +x "$folder/run"
