#!/usr/bin/env bash
# Times build/coff2qz on generated inputs, each side by side with a
# baseline in the same hyperfine run, and prints the ratios of the medians.
#   bench/run.sh [BUILD_DIR]        (default: build; RUNS=N sets the runs, 7)
# Needs hyperfine and GNU time (Debian packages hyperfine and time); it
# installs nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-7}
for tool in hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 1; }
done
[ -x "$build/coff2qz" ] && [ -x "$build/make-bench-inputs" ] ||
  { echo "bench: build first: cmake -S . -B $build && cmake --build $build -j" >&2; exit 1; }
converter=$(realpath "$build/coff2qz")

dir=$(mktemp -d "${TMPDIR:-/tmp}/coff2qz-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$build/make-bench-inputs" "$dir"
cd "$dir"

# median NAME: the median in seconds of the command named NAME in the last CSV.
median() { awk -F, -v name="$1" 'NR > 1 && $1 == name { print $4 }' times.csv; }

printf '%-12s %12s   %-22s %12s %7s %8s\n' input coff2qz baseline median ratio target
compare() { # INPUT TARGET BASELINE-NAME BASELINE-COMMAND
  hyperfine --runs "$runs" --warmup 1 -N --style none --export-csv times.csv \
    -n coff2qz "$converter $1.coff $1.qz" -n "$3" "$4" >/dev/null
  local ours theirs
  ours=$(median coff2qz)
  theirs=$(median "$3")
  printf '%-12s %10.4f s   %-22s %10.4f s %7.2f %8s\n' "$1" "$ours" "$3" "$theirs" \
    "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')" "<= $2"
}

compare big 1.5 "dd copy" "dd if=big.coff of=copy bs=1M"
compare big-le 1.5 "dd copy" "dd if=big-le.coff of=copy bs=1M"
compare descending 1.5 "ascending" "$converter ascending.coff ascending.qz"
compare wide 1.5 "ascending" "$converter ascending.coff ascending.qz"
compare interleaved 1.5 "ascending" "$converter ascending.coff ascending.qz"
compare scattered 1.5 "ascending" "$converter ascending.coff ascending.qz"

/usr/bin/time -v "$converter" big.coff big.qz 2>time.txt >/dev/null
rss_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' time.txt)
image_kib=$(( $(stat -c %s big.qz) / 1024 ))
echo "big: peak memory $(( rss_kib / 1024 )) MiB for an image of $(( image_kib / 1024 )) MiB" \
  "(target: at most $(( image_kib / 1024 + 16 )) MiB)"
