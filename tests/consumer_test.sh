#!/bin/sh
# consumer_test.sh SOURCE_DIR BUILD_DIR: other projects take this one in, by
# find_package from an install, by add_subdirectory, by FetchContent (a
# file:// clone, where the sources are a git checkout), from a parent that
# builds for Windows where a MinGW cross compiler is there, and from a
# bare-metal parent whose compiler links no C++ program. Each converts the
# bundled example with coff2qz_add_image(... EXEC 0x100 VERIFY STRICT), gets
# coff2qz's own image and listing and a quiet log, and converts again once
# the input, or the converter, is newer. A failed conversion, VERIFY or
# STRICT fails the build and removes the earlier image and listing, under
# Make and Ninja; OUTPUT through a link keeps it; two builds at once both
# succeed; names that a generator cannot carry are refused. Every recipe
# in docs/cmake.md runs as it stands there, but for its placeholders. Then
# the tools alone are built without GoogleTest. Whatever coff2qz the
# machine has installed, the parents see only the tools the test gives them.
set -eu
source=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/coff2qz-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; [ -f "$work/log" ] && cat "$work/log"; exit 1; }
run() { "$@" >>"$work/log" 2>&1 || fail "failed: $*"; }
hexof() { od -An -tx1 -v "$1" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }
# recipe NAME: the block of docs/cmake.md marked as recipe NAME.
recipe() {
  text=$(awk -v mark="<!-- recipe: $1 -->" '
    $0 == mark { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$source/docs/cmake.md")
  [ -n "$text" ] || { echo "docs/cmake.md has no recipe $1" >&2; exit 1; }
  printf '%s\n' "$text"
}
# The sources where the recipes name third_party/coff2qz (a directory
# outside the parent's needs a build directory named).
sources() {
  sed -e "s|\${CMAKE_SOURCE_DIR}/third_party/coff2qz|$source|" \
      -e "s|add_subdirectory(third_party/coff2qz)|add_subdirectory(\"$source\" coff2qz)|"
}
# Generators to try where a case differs between them.
generators="Unix Makefiles"
if command -v ninja >/dev/null 2>&1; then
  generators="$generators;Ninja"
else
  echo "not tried: the Ninja generator, for want of ninja (Debian package ninja-build)"
fi

cp "$source/examples/demo.coff" "$work/demo.coff"
"$build/coff2qz" -x 0x100 "$work/demo.coff" "$work/expected.qz" >"$work/expected.lst"
expected=$(hexof "$work/expected.qz")
# The build machine's tools for the parents that cross-compile: copies of
# the test's own, so that making one newer touches nothing else.
mkdir "$work/bin"
for tool in coff2qz qzinfo qzcmp; do cp "$build/$tool" "$work/bin/"; done
# consumer NAME PRELUDE TOOL [CMAKE ARGUMENTS...]: a project that takes
# coff2qz in by PRELUDE and converts the example; its image and listing must
# be coff2qz's, its log must name the image once and hold no listing, and a
# newer input, or a newer converter TOOL (relinked or upgraded), must
# convert it again.
consumer() {
  name=$1 prelude=$2 tool=$3
  shift 3
  mkdir "$work/$name"
  cat > "$work/$name/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project($name LANGUAGES CXX)
include(CTest)
$prelude
coff2qz_add_image(demo_image INPUT "$work/demo.coff" OUTPUT images/demo.qz EXEC 0x100 VERIFY STRICT)
foreach(tool coff2qz qzinfo qzcmp)
  if(NOT TARGET coff2qz::\${tool})
    message(FATAL_ERROR "no coff2qz::\${tool}")
  endif()
endforeach()
END
  touch -d "@$(($(date +%s) - 10))" "$work/demo.coff"
  : >"$work/log"
  run cmake -S "$work/$name" -B "$work/$name-build" "$@"
  run cmake --build "$work/$name-build" -j 4
  image="$work/$name-build/images/demo.qz"
  [ -f "$image" ] || fail "$name: no image"
  [ "$(hexof "$image")" = "$expected" ] || fail "$name: the image is not coff2qz's"
  cmp -s "$image.lst" "$work/expected.lst" || fail "$name: the listing is not coff2qz's"
  [ "$(grep -c "Converting $work/demo.coff into images/demo.qz" "$work/log")" = 1 ] ||
    fail "$name: the log does not name the image once"
  ! grep -q "In: 53, out: 58" "$work/log" || fail "$name: the listing is in the log"
  # Up to date: nothing to do. The input newer, then the converter: each
  # converts again. Before each, every input (the executable and the three
  # tools) is made older than the image, so that the one made newer is
  # the only change.
  : >"$work/log"
  run cmake --build "$work/$name-build" -v
  ! grep -q "Converting" "$work/log" || fail "$name: converted again without a change"
  tools=$(dirname "$tool")
  for newer in "$work/demo.coff" "$tool"; do
    touch -d "@$(($(date +%s) - 10))" "$work/demo.coff" "$tool" "$tools/qzinfo" "$tools/qzcmp"
    touch -d "@$(($(date +%s) - 5))" "$image" "$image.lst"
    touch "$newer"
    : >"$work/log"
    run cmake --build "$work/$name-build" -v
    grep -q "Converting $work/demo.coff into images/demo.qz" "$work/log" ||
      fail "$name: not converted again after $newer changed"
  done
  echo "$name: converted, verified, listed apart, converted again for a newer input and converter"
}

# From an install: the package configuration, its version check, the
# imported tools.
run cmake --install "$build" --prefix "$work/prefix"
[ -f "$work/prefix/lib/cmake/coff2qz/coff2qz-config-version.cmake" ] ||
  [ -n "$(find "$work/prefix" -name coff2qz-config-version.cmake)" ] || fail "no version file"
consumer installed "find_package(coff2qz 1 REQUIRED)" "$work/prefix/bin/coff2qz" \
  -DCMAKE_PREFIX_PATH="$work/prefix"
mkdir "$work/wrong-major"
cat > "$work/wrong-major/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project(wrong LANGUAGES NONE)
find_package(coff2qz 2 QUIET)
if(coff2qz_FOUND)
  message(FATAL_ERROR "version 2 was taken for 1")
endif()
END
: >"$work/log"
run cmake -S "$work/wrong-major" -B "$work/wrong-major-build" -DCMAKE_PREFIX_PATH="$work/prefix"

# failing NAME WHAT PATTERN BAD ARGUMENTS [CMAKE ARGUMENTS...]: a project
# that converts NAME.coff with ARGUMENTS builds its image and listing from
# the example; then BAD takes the example's place (a file, or "shift" for
# a converter that makes another image), and the build must fail, with
# PATTERN in its log, and leave neither the image nor the listing, under
# each generator (Make deletes a failed target only where it changed,
# Ninja never).
failing() {
  name=$1 what=$2 pattern=$3 bad=$4 arguments=$5
  shift 5
  mkdir "$work/$name"
  cat > "$work/$name/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project($name LANGUAGES NONE)
find_package(coff2qz 1 REQUIRED)
coff2qz_add_image(demo_image INPUT "$work/$name.coff" OUTPUT demo.qz $arguments)
END
  (IFS=';'; for generator in $generators; do
    rm -rf "$work/$name-build" "$work/shift"
    cp "$work/demo.coff" "$work/$name.coff"
    touch -d "@$(($(date +%s) - 10))" "$work/$name.coff"
    : >"$work/log"
    run cmake -S "$work/$name" -B "$work/$name-build" -G "$generator" \
      -DCMAKE_PREFIX_PATH="$work/prefix" "$@"
    run cmake --build "$work/$name-build"
    [ -f "$work/$name-build/demo.qz" ] && [ -f "$work/$name-build/demo.qz.lst" ] ||
      fail "$name ($generator): the first build made no image and listing"
    if [ "$bad" = shift ]; then
      : >"$work/shift"
      touch "$work/$name.coff"
    else
      cp "$bad" "$work/$name.coff"
    fi
    if cmake --build "$work/$name-build" >"$work/log" 2>&1; then
      fail "$name ($generator): $what let an image through"
    fi
    grep -q "$pattern" "$work/log" || fail "$name ($generator): failed without saying why"
    [ ! -e "$work/$name-build/demo.qz" ] || fail "$name ($generator): the image was left in place"
    [ ! -e "$work/$name-build/demo.qz.lst" ] || fail "$name ($generator): the listing was left in place"
  done)
  echo "$name: $what fails the build and removes the earlier image and listing, under $generators"
}

# A converter that makes a different image fails the build under VERIFY
# (the last -x counts), once it does.
cat > "$work/shifted.sh" <<END
#!/bin/sh
[ -e "$work/shift" ] && exec "$build/coff2qz" "\$@" -x 0x200
exec "$build/coff2qz" "\$@"
END
chmod +x "$work/shifted.sh"
failing mismatch VERIFY "execution address: .*0x0100, .*0x0200" shift "EXEC 0x100 VERIFY" \
  -DCOFF2QZ_EXECUTABLE="$work/shifted.sh" -DCOFF2QZ_QZCMP_EXECUTABLE="$build/qzcmp"

# A file that is no executable fails the conversion, with the converter's
# message; under STRICT, with qzinfo's, before anything is converted.
printf 'not an executable\n' >"$work/text.coff"
failing rejected "a failed conversion" "not a COFF file: .*rejected.coff" "$work/text.coff" \
  VERIFY
failing rejected-strict STRICT "STRICT: qzinfo --strict finds fault" "$work/text.coff" \
  "VERIFY STRICT"

# STRICT: an input cut short, or one whose block wraps past 0xffff, fails
# the build naming the warning, which shows once, and before anything is
# converted; without STRICT it converts, and the log shows the converter's
# warning.
head -c 100 "$work/demo.coff" >"$work/cut.coff"
failing strict-cut STRICT "cut.coff ends at byte 100" "$work/cut.coff" "STRICT VERIFY"
[ "$(grep -c "ends at byte 100" "$work/log")" = 1 ] || fail "strict-cut: the warning is not shown once"
! grep -q "coff2qz: warning" "$work/log" || fail "strict-cut: converted before STRICT failed"
printf 'section .a paddr=0xffff flags=0x200 words=1,2\n' >"$work/wraps.txt"
"$build/mkcoff" "$work/wraps.txt" "$work/wraps.coff"
failing strict-wraps STRICT "passes word address 0xffff" "$work/wraps.coff" STRICT
mkdir "$work/lenient"
cat > "$work/lenient/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project(lenient LANGUAGES NONE)
find_package(coff2qz 1 REQUIRED)
coff2qz_add_image(cut_image INPUT "$work/cut.coff" OUTPUT cut.qz LISTING listings/cut.txt VERIFY)
END
: >"$work/log"
run cmake -S "$work/lenient" -B "$work/lenient-build" -DCMAKE_PREFIX_PATH="$work/prefix"
run cmake --build "$work/lenient-build"
grep -q "coff2qz: warning: .*cut.coff ends at byte 100" "$work/log" || fail "lenient: no warning in the log"
[ -f "$work/lenient-build/cut.qz" ] || fail "lenient: no image"
"$build/coff2qz" "$work/cut.coff" "$work/cut.qz" >"$work/cut.lst" 2>/dev/null
cmp -s "$work/lenient-build/listings/cut.txt" "$work/cut.lst" || fail "lenient: LISTING is not the listing"
echo "lenient: warned, converted, listed where LISTING says"

# A failed step removes only regular files: LISTING that is a device (a
# node of the test's own, as /dev/null is) stays, and is not read back.
if [ "$(id -u)" = 0 ] && mknod "$work/null" c 1 3 2>/dev/null; then
  mkdir "$work/device"
  cat > "$work/device/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project(device LANGUAGES NONE)
find_package(coff2qz 1 REQUIRED)
coff2qz_add_image(demo_image INPUT "$work/device.coff" OUTPUT demo.qz LISTING "$work/null")
END
  cp "$work/demo.coff" "$work/device.coff"
  : >"$work/log"
  run cmake -S "$work/device" -B "$work/device-build" -DCMAKE_PREFIX_PATH="$work/prefix"
  run cmake --build "$work/device-build"
  cp "$work/text.coff" "$work/device.coff"
  if cmake --build "$work/device-build" >"$work/log" 2>&1; then
    fail "device: a file that is no executable was converted"
  fi
  grep -q "its message went to $work/null" "$work/log" || fail "device: the failure does not say where its message went"
  [ -c "$work/null" ] || fail "device: the failed step removed the device at LISTING"
  [ ! -e "$work/device-build/demo.qz" ] || fail "device: the image was left in place"
  echo "device: a failed step leaves a device at LISTING, and removes the image"
else
  echo "device: not tried, making a device node of the test's own needs root"
fi

# The function's edges: EXEC is checked as coff2qz -x reads it, where it is
# known at configure time; the package's targets serve a sibling directory.
mkdir -p "$work/edges/found" "$work/edges/sibling"
cat > "$work/edges/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project(edges LANGUAGES NONE)
add_subdirectory(found)
add_subdirectory(sibling)
END
echo 'find_package(coff2qz 1 REQUIRED)' >"$work/edges/found/CMakeLists.txt"
cat > "$work/edges/sibling/CMakeLists.txt" <<END
coff2qz_add_image(late INPUT "$work/demo.coff" OUTPUT late.qz EXEC "\$<1:0x100>" VERIFY)
END
: >"$work/log"
run cmake -S "$work/edges" -B "$work/edges-build" -DCMAKE_PREFIX_PATH="$work/prefix"
run cmake --build "$work/edges-build"
[ "$(hexof "$work/edges-build/sibling/late.qz")" = "$expected" ] || fail "edges: the sibling's image"
cp "$work/edges/sibling/CMakeLists.txt" "$work/edges/sibling.cmake"
# Not numbers as -x reads them: a bad hexadecimal digit, an 8 or 9 after
# the 0 of an octal number, a sign alone.
for bad in 0x10g 09 + -; do
  { cat "$work/edges/sibling.cmake"
    echo 'coff2qz_add_image(bad INPUT "'"$work"'/demo.coff" OUTPUT bad.qz EXEC '"$bad"')'
  } >"$work/edges/sibling/CMakeLists.txt"
  if cmake -S "$work/edges" -B "$work/edges-build" >"$work/log" 2>&1; then
    fail "edges: EXEC $bad was taken"
  fi
  grep -qF "EXEC \"$bad\" is not a number" "$work/log" || fail "edges: EXEC $bad: no word of EXEC"
done
echo "edges: a sibling directory converts; EXEC 0x10g, 09, + and - are refused at configure time"

# A converter whose name has a suffix other than .exe (coff2qz.real, say,
# behind a wrapper) has its companions beside it under their plain names.
mkdir "$work/beside" "$work/beside/tools"
cp "$build/coff2qz" "$work/beside/tools/coff2qz.real"
cat > "$work/beside/tools/qzcmp" <<END
#!/bin/sh
: >"$work/beside/qzcmp-ran"
exec "$build/qzcmp" "\$@"
END
chmod +x "$work/beside/tools/qzcmp"
cat > "$work/beside/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project(beside LANGUAGES NONE)
find_package(coff2qz 1 REQUIRED)
coff2qz_add_image(demo_image INPUT "$work/demo.coff" OUTPUT demo.qz EXEC 0x100 VERIFY)
END
: >"$work/log"
run cmake -S "$work/beside" -B "$work/beside-build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCOFF2QZ_EXECUTABLE="$work/beside/tools/coff2qz.real"
run cmake --build "$work/beside-build"
[ "$(hexof "$work/beside-build/demo.qz")" = "$expected" ] || fail "beside: the image"
[ -f "$work/beside/qzcmp-ran" ] || fail "beside: VERIFY did not run the qzcmp beside coff2qz.real"
echo "beside: COFF2QZ_EXECUTABLE coff2qz.real verifies with the qzcmp beside it"

# OUTPUT through a link, with a mode of its own and a second hard link,
# stays so, as it does when coff2qz writes it alone; and two builds of one
# tree at once both succeed, under each generator.
mkdir -p "$work/linked" "$work/elsewhere"
cat > "$work/linked/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project(linked LANGUAGES NONE)
find_package(coff2qz 1 REQUIRED)
coff2qz_add_image(demo_image INPUT "$work/linked.coff" OUTPUT demo.qz EXEC 0x100 VERIFY STRICT)
END
cp "$work/demo.coff" "$work/linked.coff"
: >"$work/log"
run cmake -S "$work/linked" -B "$work/linked-build" -DCMAKE_PREFIX_PATH="$work/prefix"
printf 'old' >"$work/elsewhere/real.qz"
chmod 640 "$work/elsewhere/real.qz"
ln "$work/elsewhere/real.qz" "$work/elsewhere/second.qz"
# After a first build: the first build of a fresh tree under Make removes
# what lies at the outputs of its custom commands, a link included.
run cmake --build "$work/linked-build"
rm "$work/linked-build/demo.qz"
ln -s "$work/elsewhere/real.qz" "$work/linked-build/demo.qz"
touch "$work/linked.coff"
run cmake --build "$work/linked-build"
[ -L "$work/linked-build/demo.qz" ] || fail "linked: the link at OUTPUT was replaced"
[ "$(hexof "$work/elsewhere/real.qz")" = "$expected" ] || fail "linked: the linked file is not the image"
[ "$(stat -c %a "$work/elsewhere/real.qz")" = 640 ] || fail "linked: the mode was not kept"
[ "$(stat -c %i "$work/elsewhere/real.qz")" = "$(stat -c %i "$work/elsewhere/second.qz")" ] ||
  fail "linked: the hard link was broken"
echo "linked: the link at OUTPUT, the mode and the hard link are kept"
(IFS=';'; for generator in $generators; do
  rm -rf "$work/linked-build"
  : >"$work/log"
  run cmake -S "$work/linked" -B "$work/linked-build" -G "$generator" -DCMAKE_PREFIX_PATH="$work/prefix"
  for round in 1 2 3 4 5; do
    touch "$work/linked.coff"
    cmake --build "$work/linked-build" >"$work/first.log" 2>&1 & first=$!
    cmake --build "$work/linked-build" >"$work/second.log" 2>&1 || {
      cat "$work/second.log" >>"$work/log"; fail "together ($generator): the second build failed"; }
    wait $first || { cat "$work/first.log" >>"$work/log"; fail "together ($generator): the first build failed"; }
    [ "$(hexof "$work/linked-build/demo.qz")" = "$expected" ] || fail "together ($generator): the image"
    cmp -s "$work/linked-build/demo.qz.lst" "$work/expected.lst" || fail "together ($generator): the listing"
  done
done)
echo "together: two builds of one tree at once both succeed, five times, under $generators"

# Names that a generator cannot carry are refused at configure time, naming
# the argument and the character.
mkdir "$work/names"
return=$(printf '\r')
for case in "OUTPUT a;b.qz|';'" "OUTPUT a|b.qz|'|'" "LISTING a#b.lst|'#'" "OUTPUT a${return}b.qz|a carriage return" \
            "OUTPUT a\\b.qz|'\\'" "LISTING a<b.lst|'<'" "OUTPUT a:b.qz|':'|Make"; do
  argument=${case%% *} rest=${case#* }
  name=${rest%%|*} rest=${rest#*|}
  character=${rest%%|*} only=${rest#*|}
  [ "$only" = "$rest" ] && only=
  (IFS=';'; for generator in $generators; do
    case $generator in *"$only"*) ;; *) continue ;; esac
    if [ "$argument" = OUTPUT ]; then chosen="OUTPUT [=[$name]=]"; else chosen="OUTPUT ok.qz LISTING [=[$name]=]"; fi
    cat > "$work/names/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project(names LANGUAGES NONE)
find_package(coff2qz 1 REQUIRED)
coff2qz_add_image(demo_image INPUT "$work/demo.coff" $chosen)
END
    rm -rf "$work/names-build"
    if cmake -S "$work/names" -B "$work/names-build" -G "$generator" \
         -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/log" 2>&1; then
      fail "names ($generator): $argument $name was taken"
    fi
    tr '\n' ' ' <"$work/log" | tr -s ' ' | grep -qF "$argument \"" || fail "names ($generator): $name: no word of $argument"
    tr '\n' ' ' <"$work/log" | tr -s ' ' | grep -qF "holds $character, which" ||
      fail "names ($generator): $name: no word of $character"
  done)
done
echo "names: ; | # CR \\ < and (for Make) : refused at configure time, naming the argument and the character"

# A name that begins with '~' is a name there, not a home directory (one
# of the test's own, should it be taken for one); an OUTPUT or LISTING
# that is INPUT is refused, since the step would remove it.
names() {
  cat > "$work/names/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project(names LANGUAGES NONE)
find_package(coff2qz 1 REQUIRED)
coff2qz_add_image(demo_image INPUT "$work/demo.coff" $1)
END
  rm -rf "$work/names-build"
}
mkdir "$work/home"
(IFS=';'; for generator in $generators; do
  names "OUTPUT ~demo.qz LISTING ~/demo.lst EXEC 0x100"
  : >"$work/log"
  run env HOME="$work/home" cmake -S "$work/names" -B "$work/names-build" -G "$generator" \
    -DCMAKE_PREFIX_PATH="$work/prefix"
  run env HOME="$work/home" cmake --build "$work/names-build"
  [ "$(hexof "$work/names-build/~demo.qz")" = "$expected" ] &&
    cmp -s "$work/names-build/~/demo.lst" "$work/expected.lst" ||
    fail "names ($generator): ~demo.qz and ~/demo.lst are not in the build directory"
done)
for argument in OUTPUT LISTING; do
  if [ $argument = OUTPUT ]; then names "OUTPUT $work/demo.coff"; else names "OUTPUT ok.qz LISTING $work/demo.coff"; fi
  if cmake -S "$work/names" -B "$work/names-build" -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/log" 2>&1; then
    fail "names: $argument at INPUT was taken"
  fi
  grep -q "$argument is INPUT" "$work/log" || fail "names: $argument at INPUT: no word of it"
done
echo "names: ~demo.qz and ~/demo.lst stay in the build directory; OUTPUT or LISTING at INPUT is refused"

# The installed package's recipe as it stands, for an executable that the
# project links (here by a link step that copies the example), converted
# again when it is relinked.
mkdir "$work/documented"
printf 'int main(void) { return 0; }\n' >"$work/documented/firmware.c"
{ cat <<END
cmake_minimum_required(VERSION 3.20)
project(documented LANGUAGES C)
set(CMAKE_C_LINK_EXECUTABLE "\${CMAKE_COMMAND} -E copy $work/demo.coff <TARGET>")
END
  recipe installed | sed 's|add_executable(firmware \.\.\.)|add_executable(firmware firmware.c)|'
} >"$work/documented/CMakeLists.txt"
grep -q 'add_executable(firmware firmware.c)' "$work/documented/CMakeLists.txt" ||
  fail "documented: the recipe's executable is not where it was"
: >"$work/log"
run cmake -S "$work/documented" -B "$work/documented-build" -DCMAKE_PREFIX_PATH="$work/prefix"
run cmake --build "$work/documented-build"
[ "$(hexof "$work/documented-build/firmware.qz")" = "$expected" ] || fail "documented: the image"
cmp -s "$work/documented-build/firmware.qz.lst" "$work/expected.lst" || fail "documented: the listing"
touch "$work/documented/firmware.c"
: >"$work/log"
run cmake --build "$work/documented-build"
grep -q "Converting .* into firmware.qz" "$work/log" || fail "documented: not converted again once relinked"
echo "documented: the installed package's recipe converts its executable, and again once relinked"

# Inside the parent's build, with no tests or packaging of its own there.
subdirectory=$(recipe subdirectory | sources)
[ -n "$subdirectory" ] || fail "docs/cmake.md has no recipe subdirectory"
consumer subdirectory "$subdirectory" "$work/subdirectory-build/coff2qz/coff2qz"
[ -x "$work/subdirectory-build/coff2qz/coff2qz" ] || fail "coff2qz is not in its own build directory"
ctest --test-dir "$work/subdirectory-build" -N | grep -q "Total Tests: 0" || fail "tests were added to the parent"
[ ! -e "$work/subdirectory-build/CPackConfig.cmake" ] || fail "packaging was added to the parent"

# By FetchContent, from a clone of the sources' last commit.
fetch=
if git -C "$source" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  commit=$(git -C "$source" rev-parse HEAD)
  fetch=$(recipe fetched | sed -e "s|https://example.invalid/coff2qz.git|\"file://$source\"|" \
    -e "s|GIT_TAG main|GIT_TAG $commit|")
  case $fetch in *"$commit"*"file://$source"* | *"file://$source"*"$commit"*) ;;
    *) fail "fetched: the recipe's repository and tag are not where they were" ;; esac
  consumer fetched "$fetch" "$work/fetched-build/_deps/coff2qz-build/coff2qz"
else
  echo "fetched: skipped, the sources are no git checkout"
fi

# A bare-metal parent: its compiler builds objects for the board and links
# no C++ program. It takes the sources as docs/cmake.md shows, and converts
# with the build machine's coff2qz, building none of coff2qz's own.
cat > "$work/board.cmake" <<END
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR board)
set(CMAKE_CXX_COMPILER $(command -v c++ || command -v g++))
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib -nostartfiles")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
END
printf 'int main() { throw 1; }\n' >"$work/links.cpp"
if c++ -nostdlib -nostartfiles "$work/links.cpp" -o "$work/links" >/dev/null 2>&1; then
  fail "bare metal: the board's flags link a C++ program after all"
fi
path=$PATH
PATH="$work/bin:$PATH"
consumer bare-subdirectory "$subdirectory" "$work/bin/coff2qz" \
  -DCMAKE_TOOLCHAIN_FILE="$work/board.cmake"
if [ -n "$fetch" ]; then
  consumer bare-fetched "$fetch" "$work/bin/coff2qz" -DCMAKE_TOOLCHAIN_FILE="$work/board.cmake"
fi
PATH=$path
[ ! -e "$work/bare-subdirectory-build/coff2qz/coff2qz" ] || fail "bare metal: the board's coff2qz was built"

# ExternalProject's recipe, with the sources' one, in a bare-metal parent
# under Ninja from a fresh directory: the build machine's tools are built
# first, and convert.
if command -v ninja >/dev/null 2>&1; then
  mkdir "$work/external"
  { cat <<END
cmake_minimum_required(VERSION 3.20)
project(external LANGUAGES CXX)
END
    printf '%s\n' "$subdirectory"
    recipe external | sources
    cat <<END
coff2qz_add_image(demo_image INPUT "$work/demo.coff" OUTPUT demo.qz EXEC 0x100 VERIFY STRICT
                  DEPENDS coff2qz_host)
END
  } >"$work/external/CMakeLists.txt"
  grep -q "SOURCE_DIR $source\$" "$work/external/CMakeLists.txt" ||
    fail "external: the recipe's sources are not where they were"
  : >"$work/log"
  run cmake -S "$work/external" -B "$work/external-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$work/board.cmake"
  run cmake --build "$work/external-build"
  [ "$(hexof "$work/external-build/demo.qz")" = "$expected" ] || fail "external: the image"
  cmp -s "$work/external-build/demo.qz.lst" "$work/expected.lst" || fail "external: the listing"
  echo "external: ExternalProject's recipe builds the build machine's tools under Ninja, which convert"
else
  echo "external: skipped, ninja is missing (Debian package ninja-build)"
fi

# A toolchain file that confines packages to the target's root (ONLY) is
# not helped by the command line's mode; the documented ways find the build
# machine's package all the same.
cat "$work/board.cmake" >"$work/only.cmake"
cat >>"$work/only.cmake" <<END
set(CMAKE_FIND_ROOT_PATH "$work/sysroot")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
END
mkdir "$work/sysroot" "$work/confined"
printf 'cmake_minimum_required(VERSION 3.20)\nproject(confined LANGUAGES NONE)\nfind_package(coff2qz 1 REQUIRED)\n' \
  >"$work/confined/CMakeLists.txt"
if cmake -S "$work/confined" -B "$work/confined-build" -DCMAKE_TOOLCHAIN_FILE="$work/only.cmake" \
     -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH >"$work/log" 2>&1; then
  fail "confined: the toolchain file's ONLY let the package be found"
fi
consumer cross-only "$(recipe cross-installed)" "$work/prefix/bin/coff2qz" \
  -DCMAKE_TOOLCHAIN_FILE="$work/only.cmake" -DCMAKE_PREFIX_PATH="$work/prefix"
consumer cross-only-dir "find_package(coff2qz 1 REQUIRED)" "$work/prefix/bin/coff2qz" \
  -DCMAKE_TOOLCHAIN_FILE="$work/only.cmake" -Dcoff2qz_DIR="$work/prefix/lib/cmake/coff2qz"

# Plain Make: the recipe's rule with GNU make keeps the listing in its file;
# a failed conversion shows its message, fails, and leaves neither the
# earlier image nor its listing.
mkdir "$work/make"
recipe make >"$work/make/Makefile"
cp "$work/demo.coff" "$work/make/demo.coff"
touch -d "@$(($(date +%s) - 10))" "$work/make/demo.coff"
: >"$work/log"
PATH="$work/bin:$PATH" run make -C "$work/make" demo.qz
[ "$(hexof "$work/make/demo.qz")" = "$expected" ] || fail "make: the image"
cmp -s "$work/make/demo.qz.lst" "$work/expected.lst" || fail "make: the listing"
cp "$work/text.coff" "$work/make/demo.coff"
if PATH="$work/bin:$PATH" make -C "$work/make" demo.qz >"$work/make.out" 2>"$work/make.err"; then
  fail "make: a file that is no executable was converted"
fi
grep -q "not a COFF file: demo.coff" "$work/make.err" || fail "make: the failure's message is not shown"
[ ! -e "$work/make/demo.qz" ] && [ ! -e "$work/make/demo.qz.lst" ] ||
  fail "make: the earlier image or listing was left"
echo "make: the recipe keeps the listing, shows a failure's message and leaves no earlier image"

# A parent that builds for Windows runs the build machine's coff2qz, never
# the one it builds; without one it says how to get one, whatever this
# machine has installed: the search sees neither PATH nor the system's
# folders then, and the cross tools are named by their paths.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  PATH="$work/bin:$PATH"
  consumer cross "add_subdirectory(\"$source\" coff2qz)" "$work/bin/coff2qz" \
    -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64.cmake"
  PATH=$path
  [ ! -e "$work/cross-build/coff2qz/coff2qz.exe" ] || fail "cross: the target's coff2qz was built"
  # The build machine's installed package, found from the cross build as
  # docs/cmake.md advises, through this project's own toolchain file.
  consumer cross-installed "find_package(coff2qz 1 REQUIRED)" "$work/prefix/bin/coff2qz" \
    -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64.cmake" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH
  mkdir "$work/no-host"
  cp "$work/cross/CMakeLists.txt" "$work/no-host/"
  if cmake -S "$work/no-host" -B "$work/no-host-build" \
       -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64.cmake" \
       -DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF \
       -DCMAKE_CXX_COMPILER="$(command -v x86_64-w64-mingw32-g++-posix)" \
       -DCMAKE_MAKE_PROGRAM="$(command -v make)" >"$work/log" 2>&1; then
    fail "cross: configured without a coff2qz for the build machine"
  fi
  grep -q "COFF2QZ_EXECUTABLE" "$work/log" || fail "cross: no word of COFF2QZ_EXECUTABLE"
  echo "no-host: refused, naming COFF2QZ_EXECUTABLE"
else
  echo "cross: skipped, no MinGW cross compiler (g++-mingw-w64-x86-64-posix)"
fi

# Without GoogleTest: a warning that names the packages, and the tools,
# installed with the documents where the builder says.
: >"$work/log"
cmake -S "$source" -B "$work/plain" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_INSTALL_DOCDIR=share/doc/elsewhere >"$work/log" 2>&1 ||
  fail "the tools alone do not configure"
grep -q "libgtest-dev" "$work/log" || fail "no word of the packages"
run cmake --build "$work/plain" -j 4
(cd "$work" && plain/coff2qz "$source/examples/demo.coff" plain.qz >/dev/null)
"$build/coff2qz" "$source/examples/demo.coff" "$work/default.qz" >/dev/null
[ "$(hexof "$work/plain.qz")" = "$(hexof "$work/default.qz")" ] || fail "the tools alone convert wrongly"
if ctest --test-dir "$work/plain" --no-tests=error >/dev/null 2>&1; then
  fail "the README's test command passes where no test was configured"
fi
run cmake --install "$work/plain" --prefix "$work/plain-prefix"
for document in copyright changelog.gz README.md; do
  [ -f "$work/plain-prefix/share/doc/elsewhere/$document" ] || fail "$document is not in CMAKE_INSTALL_DOCDIR"
done
echo "the tools alone convert the example, and install their documents in CMAKE_INSTALL_DOCDIR"
