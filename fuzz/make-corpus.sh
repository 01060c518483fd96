#!/usr/bin/env bash
# Rebuilds the fuzz seed corpus from the fixture descriptions.
#   fuzz/make-corpus.sh [BUILD_DIR]     (default: build, which has mkcoff)
# Each seed is 4 bytes of execution address and then a COFF file, as the
# fuzz target takes its input.
set -euo pipefail
cd "$(dirname "$0")/.."
mkcoff="${1:-build}/mkcoff"
out=fuzz/corpus
rm -rf "$out" && mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seed() { # NAME DESCRIPTION-FILE EXEC-ADDRESS-HEX
  "$mkcoff" "$2" "$work/coff"
  printf "$(printf '%08x' "$3" | sed 's/../\\x&/g')" > "$out/$1"
  cat "$work/coff" >> "$out/$1"
}

for description in examples/demo.txt fuzz/seeds/*.txt; do
  name=$(basename "$description" .txt)
  seed "$name-be" "$description" 0x30
  sed 's/^order big/order little/; 1i order little' "$description" > "$work/le.txt"
  seed "$name-le" "$work/le.txt" 0x12345
  printf 'magic 0xB5B4\n' | cat "$description" - > "$work/b4.txt"
  seed "$name-b4" "$work/b4.txt" 0xFFFFFFFF
done

# The example cut short at every interesting place.
"$mkcoff" examples/demo.txt "$work/demo"
for length in 1 2 3 19 20 21 47 48 60 75 100 327; do
  printf '\x00\x00\x00\x30' > "$out/demo-cut-$length"
  head -c "$length" "$work/demo" >> "$out/demo-cut-$length"
done

# Many sections: contiguous in descending order, and separate blocks.
{
  for i in $(seq 199 -1 0); do echo "section .d paddr=$((i * 2)) flags=0x400 words=$i,$i"; done
} > "$work/descending.txt"
seed many-descending "$work/descending.txt" 0x30
{
  for i in $(seq 0 99); do echo "section .s paddr=$((i * 3)) flags=0x$(( (i % 3) * 2 ))00 words=$i"; done
} > "$work/separate.txt"
seed many-separate "$work/separate.txt" 0x30
printf 'truncate 2\n' > "$work/magic-only.txt"
seed magic-only "$work/magic-only.txt" 0x30

ls "$out" | wc -l
