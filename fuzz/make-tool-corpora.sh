#!/usr/bin/env bash
# Rebuilds the seed corpora of the tools' fuzz targets from the fixture
# descriptions, the executables mkcoff makes of them and the images coff2qz
# converts them into.
#   fuzz/make-tool-corpora.sh [BUILD_DIR]     (default: build, which has
#                                              mkcoff and coff2qz)
# Each seed is named by its SHA-1. qzinfo_fuzz takes a byte of options and
# the file; qzcmp_fuzz a byte of options, where bit 0 is set a byte N and N
# bytes of -x, then A's length in two bytes (big-endian), A and B.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
info=fuzz/corpus-qzinfo
cmp=fuzz/corpus-qzcmp
rm -rf "$info" "$cmp" && mkdir -p "$info" "$cmp"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

byte() { printf "\\x$(printf '%02x' "$1")"; }
# Stores the standard input in DIR under its SHA-1.
store() { # DIR
  cat > "$work/seed"
  mv "$work/seed" "$1/$(sha1sum "$work/seed" | cut -c1-40)"
}
info() { # OPTIONS FILE
  { byte "$1"; cat "$2"; } | store "$info"
}
cmp() { # OPTIONS X-TEXT A B (X-TEXT is used where bit 0 of OPTIONS is set)
  local size
  size=$(stat -c %s "$3")
  {
    byte "$1"
    if (( $1 & 1 )); then byte "${#2}"; printf '%s' "$2"; fi
    byte $((size >> 8)); byte $((size & 255))
    cat "$3" "$4"
  } | store "$cmp"
}

names=()
for description in examples/demo.txt fuzz/seeds/*.txt; do
  name=$(basename "$description" .txt)
  names+=("$name")
  "$build/mkcoff" "$description" "$work/$name.coff"
  # A rejected executable has no image; its seeds use the executable alone.
  "$build/coff2qz" "$work/$name.coff" "$work/$name.qz" >/dev/null 2>&1 || rm -f "$work/$name.qz"
  "$build/coff2qz" -x 0x1234 "$work/$name.coff" "$work/$name-x.qz" >/dev/null 2>&1 ||
    rm -f "$work/$name-x.qz"
done

for name in "${names[@]}"; do
  coff="$work/$name.coff" qz="$work/$name.qz"
  info 0x00 "$coff"  # text
  info 0x03 "$coff"  # --json --map
  info 0x0e "$coff"  # --map --strict, on standard input
  [ -f "$qz" ] || continue
  info 0x00 "$qz"
  info 0x01 "$qz"
  info 0x12 "$qz"    # --map, named twice
  info 0x0b "$qz"    # --json --map, on standard input
  cmp 0x0c "" "$coff" "$qz"          # also B against A, A against itself
  cmp 0x02 "" "$qz" "$coff"          # B on standard input
  [ -f "$work/$name-x.qz" ] && cmp 0x01 0x1234 "$coff" "$work/$name-x.qz"
done

# Images cut short, and one without its signature.
head -c 12 "$work/demo.qz" > "$work/demo-cut.qz"
info 0x01 "$work/demo-cut.qz"
printf 'Q&Z\x03' > "$work/short-end.qz"
info 0x00 "$work/short-end.qz"
tail -c +2 "$work/demo.qz" > "$work/unsigned.qz"
info 0x00 "$work/unsigned.qz"
cmp 0x04 "" "$work/demo.qz" "$work/demo-cut.qz"

# Different images: each against the next.
previous=
for name in "${names[@]}"; do
  [ -f "$work/$name.qz" ] || continue
  [ -n "$previous" ] && cmp 0x04 "" "$work/$previous.qz" "$work/$name.qz"
  previous=$name
done

echo "$(ls "$info" | wc -l) qzinfo seeds, $(ls "$cmp" | wc -l) qzcmp seeds"
