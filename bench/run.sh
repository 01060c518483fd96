#!/usr/bin/env bash
# Times build/coff2qz on generated inputs against baselines and prints the
# ratios.
#   bench/run.sh [BUILD_DIR] [programs|shapes|all]   (default: build all)
#
# programs: the shapes of programs that users convert (typical, small,
#   full, and typical little-endian), each against cp of the same COFF file
#   and objcopy -O binary of an ELF of the same bytes. The three run in
#   turn within each of ROUNDS hyperfine runs (5) of RUNS runs each (30);
#   a round's ratio compares its medians, and the table gives the median
#   of the rounds' ratios, so that a drift in the machine's speed between
#   rounds does not tilt them. Then the instructions that each takes
#   (valgrind's callgrind, else perf stat, where either is there) and the
#   peak memory (GNU time's %M, KiB) of coff2qz, of dd bs=1M copying the
#   same COFF file and of objcopy.
# shapes: the large and many-section shapes, each against a baseline in
#   the same hyperfine run (RUNS, 7 here), with coff2qz's peak memory; the
#   big rows also with that of dd and of objcopy -O binary of big.elf
#   (the same bytes). coff2qz's target is 8 MiB, whatever the image's size.
#
# Needs hyperfine and GNU time (Debian packages hyperfine and time), and
# objcopy (binutils) for that column; valgrind or perf for instruction
# counts. It installs nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
part=${2:-all}
case $part in programs | shapes | all) ;; *)
  echo "usage: bench/run.sh [BUILD_DIR] [programs|shapes|all]" >&2; exit 2 ;;
esac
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
# middle: the median of the numbers on standard input, one a line.
middle() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# instructions COMMAND...: the instructions that COMMAND executes, user and
# system libraries included (its own process only), or "-".
instructions() {
  if command -v valgrind >/dev/null; then
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      awk '/Collected :/ { print $NF; found = 1 } END { if (!found) print "-" }'
  elif command -v perf >/dev/null; then
    perf stat -x, -e instructions:u "$@" 2>&1 >/dev/null |
      awk -F, '/instructions/ { print ($1 ~ /^[0-9]+$/ ? $1 : "-"); found = 1 } END { if (!found) print "-" }'
  else
    echo -
  fi
}
# peak COMMAND...: the peak resident memory of COMMAND in KiB (GNU time).
peak() {
  /usr/bin/time -o peak.txt -f %M "$@" >/dev/null 2>&1 || true
  tail -n 1 peak.txt
}
millions() { [ "$1" = - ] && echo - || awk -v n="$1" 'BEGIN { printf "%.2f M", n / 1e6 }'; }

programs() {
  local rounds=${ROUNDS:-5} runs=${RUNS:-30} objcopy
  objcopy=$(command -v objcopy || true)
  echo "Programs: medians of $rounds rounds of $runs runs each; each ratio is the median of the rounds'"
  printf '%-11s %9s %9s %6s %7s %9s %6s %7s  %-9s %-9s %-9s %9s %9s %9s\n' input coff2qz cp ratio \
    target objcopy ratio target "instr." "cp" "objcopy" "peak KiB" "dd" "objcopy"
  local input
  for input in typical small full typical-le; do
    local elf=${input%-le}.elf ours=() cps=() objs=() toCp=() toObjcopy=() round
    for ((round = 0; round < rounds; ++round)); do
      local commands=(-n coff2qz "$converter $input.coff $input.qz" -n cp "cp $input.coff copy")
      [ -n "$objcopy" ] && commands+=(-n objcopy "$objcopy -O binary $elf copy.bin")
      hyperfine --runs "$runs" --warmup 3 -N --style none --export-csv times.csv "${commands[@]}" >/dev/null
      ours+=("$(median coff2qz)")
      cps+=("$(median cp)")
      toCp+=("$(ratio "$(median coff2qz)" "$(median cp)")")
      if [ -n "$objcopy" ]; then
        objs+=("$(median objcopy)")
        toObjcopy+=("$(ratio "$(median coff2qz)" "$(median objcopy)")")
      fi
    done
    local oursMedian cpMedian objMedian="-" objRatio="-" objTarget=""
    oursMedian=$(printf '%s\n' "${ours[@]}" | middle)
    cpMedian=$(printf '%s\n' "${cps[@]}" | middle)
    if [ -n "$objcopy" ]; then
      objMedian=$(printf '%s\n' "${objs[@]}" | middle | awk '{ printf "%.0f us", $1 * 1e6 }')
      objRatio=$(printf '%s\n' "${toObjcopy[@]}" | middle | awk '{ printf "%.2f", $1 }')
    fi
    [ "$input" = typical ] && objTarget="<= 0.6"
    printf '%-11s %6.0f us %6.0f us %6s %7s %9s %6s %7s  %-9s %-9s %-9s %9s %9s %9s\n' "$input" \
      "$(awk -v s="$oursMedian" 'BEGIN { print s * 1e6 }')" \
      "$(awk -v s="$cpMedian" 'BEGIN { print s * 1e6 }')" \
      "$(printf '%s\n' "${toCp[@]}" | middle | awk '{ printf "%.2f", $1 }')" "<= 1" \
      "$objMedian" "$objRatio" "$objTarget" \
      "$(millions "$(instructions "$converter" "$input.coff" "$input.qz")")" \
      "$(millions "$(instructions cp "$input.coff" copy)")" \
      "$([ -n "$objcopy" ] && millions "$(instructions "$objcopy" -O binary "$elf" copy.bin)" || echo -)" \
      "$(peak "$converter" "$input.coff" "$input.qz")" \
      "$(peak dd if="$input.coff" of=copy bs=1M)" \
      "$([ -n "$objcopy" ] && peak "$objcopy" -O binary "$elf" copy.bin || echo -)"
  done
  echo "(instruction target for typical: at most 1.00 M)"
}

shapes() {
  local runs=${RUNS:-7} objcopy
  objcopy=$(command -v objcopy || true)
  echo "Shapes: medians of $runs runs, each beside its baseline in one hyperfine run;" \
    "peak memory in KiB (coff2qz's target: at most 8192, whatever the image's size)"
  printf '%-12s %12s   %-22s %12s %7s %8s  %9s %9s %9s\n' input coff2qz baseline median ratio \
    target "peak KiB" "dd" "objcopy"
  compare() { # INPUT TARGET BASELINE-NAME BASELINE-COMMAND [big]
    hyperfine --runs "$runs" --warmup 1 -N --style none --export-csv times.csv \
      -n coff2qz "$converter $1.coff $1.qz" -n "$3" "$4" >/dev/null
    local ours theirs dd=- copy=-
    ours=$(median coff2qz)
    theirs=$(median "$3")
    if [ "${5:-}" = big ]; then
      dd=$(peak dd if="$1.coff" of=copy bs=1M)
      [ -n "$objcopy" ] && copy=$(peak "$objcopy" -O binary big.elf copy.bin)
    fi
    printf '%-12s %10.4f s   %-22s %10.4f s %7s %8s  %9s %9s %9s\n' "$1" "$ours" "$3" "$theirs" \
      "$(ratio "$ours" "$theirs")" "<= $2" "$(peak "$converter" "$1.coff" "$1.qz")" "$dd" "$copy"
    rm -f copy copy.bin "$1.qz"
  }
  compare big 1.0 "dd copy" "dd if=big.coff of=copy bs=1M" big
  compare big-le 1.0 "dd copy" "dd if=big-le.coff of=copy bs=1M" big
  compare descending 1.15 "ascending" "$converter ascending.coff ascending.qz"
  compare wide 1.15 "ascending" "$converter ascending.coff ascending.qz"
  compare interleaved 1.15 "ascending" "$converter ascending.coff ascending.qz"
  compare scattered 1.15 "ascending" "$converter ascending.coff ascending.qz"
}

case $part in
  programs) programs ;;
  shapes) shapes ;;
  all) programs; echo; shapes ;;
esac
