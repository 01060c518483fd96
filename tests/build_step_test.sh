#!/bin/sh
# build_step_test.sh SOURCE_DIR BUILD_DIR: coff2qz_add_image's step, with
# OUTPUT in a sticky directory that anyone may write to.
# - Traced, the step names nothing in that directory but OUTPUT, its
#   listing, the names that coff2qz creates exclusively, and the names of
#   the temporary's other slots, which it only looks at without following.
# - As root, while another user plants links to a file of root's and files
#   of their own on every other name the step could take (and looks for
#   new names to take over), twenty builds each succeed with coff2qz's
#   image and listing, owned by root; root's file and the other user's
#   files are left as they were.
# Exits 77, saying why, where strace, or for the second part root and
# setpriv, are missing.
set -eu
source=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/coff2qz-step.XXXXXX")
attacker= other=
cleanup() {
  # The planter, and anything it started: all that runs as its user id,
  # which no account has.
  [ -n "$attacker" ] && kill "$attacker" 2>/dev/null
  [ -n "$other" ] && stop_other
  rm -rf "$work"
}
# Ends every process of the other user, and waits until they are gone (a
# killed process may still be making a file).
stop_other() {
  tries=0
  while pkill -KILL -u "$other" 2>/dev/null && [ $tries -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
}
trap cleanup EXIT
fail() { echo "$*"; [ -f "$work/log" ] && cat "$work/log"; exit 1; }
run() { "$@" >>"$work/log" 2>&1 || fail "failed: $*"; }
command -v strace >/dev/null 2>&1 || { echo "skipped: strace is missing (Debian package strace)"; exit 77; }

# The other user must reach the shared directory.
chmod 711 "$work"
mkdir "$work/shared" "$work/project"
chmod 1777 "$work/shared"
shared=$work/shared
cp "$source/examples/demo.coff" "$work/demo.coff"
"$build/coff2qz" -x 0x100 "$work/demo.coff" "$work/expected.qz" >"$work/expected.lst"
cat >"$work/project/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project(step LANGUAGES NONE)
include("$source/cmake/coff2qz-functions.cmake")
coff2qz_add_image(demo_image INPUT "$work/demo.coff" OUTPUT "$shared/demo.qz" EXEC 0x100
                  VERIFY STRICT)
END
: >"$work/log"
run cmake -S "$work/project" -B "$work/build" -DCOFF2QZ_EXECUTABLE="$build/coff2qz"
run cmake --build "$work/build"

# Every name that a process of the step gives a call inside the shared
# directory (the directory itself aside), as "call name excl-or-not", with
# names relative to a descriptor resolved by strace -y.
# LeakSanitizer, in a sanitized build's tools, cannot work under ptrace.
touch "$work/demo.coff"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
  strace -f -y -qq -s 4096 -e trace=%file -o "$work/trace" cmake --build "$work/build" >>"$work/log" 2>&1 ||
  fail "the traced build failed"
grep -q 'coff2qz' "$work/trace" || fail "the trace holds no coff2qz"
awk -v dir="$shared" '
  {
    call = $2; sub(/\(.*/, "", call)
    # The arguments of a program run are no paths that it opens.
    if (call == "execve") next
    line = $0
    # Each path argument: an absolute one in the directory, or a name
    # after a descriptor of the directory.
    while (match(line, "\"" dir "/[^\"]*\"|<" dir ">, \"[^\"]*\"")) {
      text = substr(line, RSTART, RLENGTH); line = substr(line, RSTART + RLENGTH)
      sub(/"$/, "", text); n = split(text, parts, "\""); name = parts[n]
      if (index(name, dir "/") == 1) name = substr(name, length(dir) + 2)
      if (name != "" && name != "." && name !~ /\//) print call, name, ($0 ~ /O_CREAT\|O_EXCL|O_EXCL\|O_CREAT/) ? "excl" : "-", ($0 ~ /AT_SYMLINK_NOFOLLOW|O_NOFOLLOW/) ? "nofollow" : "-"
    }
  }' "$work/trace" >"$work/named"
[ -s "$work/named" ] || fail "the trace names nothing in the shared directory"
grep -q ' demo\.qz ' "$work/named" || fail "the trace does not name OUTPUT"
exclusive=$(awk '$3 == "excl" { print $2 }' "$work/named" | sort -u)
[ -n "$exclusive" ] || fail "coff2qz created no temporary exclusively"
# A slot's name of the temporary's (.demo.qz.MACHINE.N) that coff2qz did
# not create is only looked at, never followed, for what an ended run left.
looked=$(awk '$2 ~ /^\.demo\.qz\.[a-z0-9]+\.[0-9]$/ { print $2 }' "$work/named" | sort -u | while read -r name; do
  awk -v name="$name" '$2 == name && !($1 == "newfstatat" && $4 == "nofollow") { bad = 1 } END { exit bad }' "$work/named" &&
    printf '%s\n' "$name"
done)
strays=$(awk '{ print $2 }' "$work/named" | sort -u | while read -r name; do
  case $name in demo.qz | demo.qz.lst) continue ;; esac
  printf '%s\n%s\n' "$exclusive" "$looked" | grep -qxF "$name" || printf '%s ' "$name"
done)
[ -z "$strays" ] || { cat "$work/named"; fail "the step names $strays in OUTPUT's directory"; }
echo "traced: the step names only OUTPUT, its listing and what coff2qz creates exclusively ($(echo $exclusive))"

if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null 2>&1; then
  echo "skipped: planting as another user needs root and setpriv (Debian package util-linux)"
  exit 77
fi
# The other user: a user id that no account has, so that nothing on the
# machine is changed to make it, and that no process runs as (one of this
# run's own, from its process id, so that runs at once never share one).
other=$((200000 + $$))
while getent passwd "$other" >/dev/null 2>&1 || pgrep -u "$other" >/dev/null 2>&1; do
  other=$((other + 1))
done
as_other() { setpriv --reuid="$other" --regid="$other" --clear-groups "$@"; }
as_other test -w "$shared" ||
  { echo "skipped: another user cannot reach $shared (TMPDIR's parents are closed)"; exit 77; }

printf 'root only\n' >"$work/victim"
chmod 600 "$work/victim"
touch -d @1000000000 "$work/victim"
cat >"$work/attack.sh" <<'END'
#!/bin/sh
# attack.sh DIR VICTIM PLANTED: plants, until killed, a link to VICTIM or a
# file of its own at each name that the step could take beside demo.qz,
# and at every new name that appears there; lists each plant in PLANTED.
dir=$1 victim=$2 planted=$3
: >"$planted"
turn=0
while :; do
  names=".demo.qz.new demo.qz.new .demo.qz.tmp demo.qz.tmp demo.qz~ .demo.qz.lst.new demo.qz.lst.new
         demo.qz.lst.tmp .demo.qz.lst demo.qz.lst~ demo.qz.lst demo.qz"
  # Whatever the step has made there lately: taken over where it goes.
  for seen in "$dir"/.demo.qz.* "$dir"/demo.qz.*; do
    [ -e "$seen" ] || [ -L "$seen" ] || continue
    name=${seen##*/}
    [ -O "$seen" ] && continue
    rm -f "$seen" 2>/dev/null && names="$names $name"
  done
  for name in $names; do
    [ -e "$dir/$name" ] || [ -L "$dir/$name" ] && continue
    turn=$((turn + 1))
    if [ $((turn % 2)) = 0 ]; then
      ln -s "$victim" "$dir/$name" 2>/dev/null && echo "link $name" >>"$planted"
    else
      (set -C; printf 'attacker\n' >"$dir/$name") 2>/dev/null && echo "file $name" >>"$planted"
    fi
  done
done
END
chmod 755 "$work/attack.sh"
mkdir "$work/other"
chown "$other:$other" "$work/other"
# Started directly, so that $! is the planter itself.
setpriv --reuid="$other" --regid="$other" --clear-groups \
  sh "$work/attack.sh" "$shared" "$work/victim" "$work/other/planted" &
attacker=$!
sleep 1
for round in $(seq 20); do
  touch "$work/demo.coff"
  : >"$work/log"
  run cmake --build "$work/build"
  [ -f "$shared/demo.qz" ] && [ ! -L "$shared/demo.qz" ] || fail "round $round: OUTPUT is no plain file"
  [ "$(stat -c %u "$shared/demo.qz")" = 0 ] || fail "round $round: OUTPUT is not root's"
  cmp -s "$shared/demo.qz" "$work/expected.qz" || fail "round $round: OUTPUT is not coff2qz's image"
  cmp -s "$shared/demo.qz.lst" "$work/expected.lst" || fail "round $round: the listing is not coff2qz's"
done
kill "$attacker"
wait "$attacker" 2>/dev/null || true
attacker=
# What it had started, if anything, goes too.
stop_other
[ "$(cat "$work/victim")" = "root only" ] && [ "$(stat -c %Y "$work/victim")" = 1000000000 ] ||
  fail "root's file was written"
plants=$(wc -l <"$work/other/planted")
[ "$plants" -gt 0 ] || fail "the other user planted nothing"
owned=$(find "$shared" -mindepth 1 -user "$other" | wc -l)
[ "$owned" -gt 0 ] || fail "nothing in the shared directory is the other user's"
for file in $(find "$shared" -mindepth 1 -user "$other" -type f); do
  [ "$(cat "$file")" = attacker ] || fail "root wrote into the other user's $file"
done
echo "planted: $plants links and files by user $other; 20 builds made coff2qz's image and listing, root's file and theirs untouched"
