#!/usr/bin/env bash
# Runs two builds of coff2qz on the same inputs and counts the inputs for
# which they differ: in status, listing, messages or image.
#   bench/compare.sh OLD_COFF2QZ NEW_COFF2QZ INPUT...
# Each run converts INPUT, by its absolute path, into out.qz in a
# directory of its own; a differing input is named, with both statuses.
set -uo pipefail
[ $# -ge 3 ] || { echo "usage: bench/compare.sh OLD NEW INPUT..." >&2; exit 2; }
old=$(realpath "$1") new=$(realpath "$2")
shift 2
dir=$(mktemp -d "${TMPDIR:-/tmp}/coff2qz-compare.XXXXXX")
trap 'rm -rf "$dir"' EXIT
same=0 differ=0
for input in "$@"; do
  input=$(realpath "$input")
  for side in old new; do
    rm -rf "${dir:?}/$side" && mkdir "$dir/$side"
    (cd "$dir/$side" && "${!side}" "$input" out.qz >out 2>err; echo $? >status)
  done
  if cmp -s "$dir/old/out" "$dir/new/out" && cmp -s "$dir/old/err" "$dir/new/err" &&
    cmp -s "$dir/old/status" "$dir/new/status" &&
    { [ ! -e "$dir/old/out.qz" ] && [ ! -e "$dir/new/out.qz" ] ||
      cmp -s "$dir/old/out.qz" "$dir/new/out.qz"; }; then
    same=$((same + 1))
  else
    differ=$((differ + 1))
    echo "differs: $input (status $(cat "$dir/old/status") and $(cat "$dir/new/status"))"
  fi
  rm -rf "${dir:?}/old" "${dir:?}/new"
done
echo "same: $same, different: $differ"
[ "$differ" -eq 0 ]
