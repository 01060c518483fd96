#!/bin/sh
# consumer_test.sh SOURCE_DIR BUILD_DIR: other projects take this one in, by
# find_package from an install, by add_subdirectory, by FetchContent (a
# file:// clone, where the sources are a git checkout), from a parent that
# builds for Windows where a MinGW cross compiler is there, and from a
# bare-metal parent whose compiler links no C++ program. Each converts the
# bundled example with coff2qz_add_image(... EXEC 0x100 VERIFY STRICT), gets
# coff2qz's own image and listing and a quiet log, and converts again once
# the input, or the converter, is newer. VERIFY and STRICT fail the build
# and leave no image, under Make and Ninja. Then the tools alone are built
# without GoogleTest. Whatever coff2qz the machine has installed, the
# parents see only the tools the test gives them.
set -eu
source=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/coff2qz-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; [ -f "$work/log" ] && cat "$work/log"; exit 1; }
run() { "$@" >>"$work/log" 2>&1 || fail "failed: $*"; }
hexof() { od -An -tx1 -v "$1" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }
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
  # converts again.
  : >"$work/log"
  run cmake --build "$work/$name-build" -v
  ! grep -q "Converting" "$work/log" || fail "$name: converted again without a change"
  for newer in "$work/demo.coff" "$tool"; do
    touch -d "@$(($(date +%s) - 5))" "$image"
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

# failing NAME WHAT PATTERN COFF2QZ_ADD_IMAGE-ARGUMENTS [CMAKE ARGUMENTS...]:
# a build that must fail, with PATTERN in its log and no image, under each
# generator (Ninja keeps what a failed command wrote).
failing() {
  name=$1 what=$2 pattern=$3 arguments=$4
  shift 4
  mkdir "$work/$name"
  cat > "$work/$name/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project($name LANGUAGES NONE)
find_package(coff2qz 1 REQUIRED)
coff2qz_add_image(demo_image $arguments)
END
  (IFS=';'; for generator in $generators; do
    rm -rf "$work/$name-build"
    : >"$work/log"
    run cmake -S "$work/$name" -B "$work/$name-build" -G "$generator" \
      -DCMAKE_PREFIX_PATH="$work/prefix" "$@"
    if cmake --build "$work/$name-build" >"$work/log" 2>&1; then
      fail "$name ($generator): $what let an image through"
    fi
    grep -q "$pattern" "$work/log" || fail "$name ($generator): failed without saying why"
    [ ! -e "$work/$name-build/demo.qz" ] || fail "$name ($generator): the image was left in place"
  done)
  echo "$name: $what fails the build and leaves no image, under $generators"
}

# A converter that makes a different image fails the build under VERIFY
# (the last -x counts).
cat > "$work/shifted.sh" <<END
#!/bin/sh
exec "$build/coff2qz" "\$@" -x 0x200
END
chmod +x "$work/shifted.sh"
failing mismatch VERIFY "execution address: .*0x0100, .*0x0200" \
  "INPUT \"$work/demo.coff\" OUTPUT demo.qz EXEC 0x100 VERIFY" \
  -DCOFF2QZ_EXECUTABLE="$work/shifted.sh" -DCOFF2QZ_QZCMP_EXECUTABLE="$build/qzcmp"

# STRICT: an input cut short, or one whose block wraps past 0xffff, fails
# the build naming the warning; without STRICT it converts, and the log
# shows the converter's warning.
head -c 100 "$work/demo.coff" >"$work/cut.coff"
failing strict-cut STRICT "cut.coff ends at byte 100" \
  "INPUT \"$work/cut.coff\" OUTPUT demo.qz STRICT VERIFY"
printf 'section .a paddr=0xffff flags=0x200 words=1,2\n' >"$work/wraps.txt"
"$build/mkcoff" "$work/wraps.txt" "$work/wraps.coff"
failing strict-wraps STRICT "passes word address 0xffff" \
  "INPUT \"$work/wraps.coff\" OUTPUT demo.qz STRICT"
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
echo 'coff2qz_add_image(bad INPUT "'"$work"'/demo.coff" OUTPUT bad.qz EXEC 0x10g)' \
  >>"$work/edges/sibling/CMakeLists.txt"
if cmake -S "$work/edges" -B "$work/edges-build" >"$work/log" 2>&1; then
  fail "edges: EXEC 0x10g was taken"
fi
grep -q 'EXEC "0x10g" is not a number' "$work/log" || fail "edges: no word of EXEC"
echo "edges: a sibling directory converts; EXEC 0x10g is refused at configure time"

# Inside the parent's build, with no tests or packaging of its own there.
consumer subdirectory "add_subdirectory(\"$source\" coff2qz)" "$work/subdirectory-build/coff2qz/coff2qz"
[ -x "$work/subdirectory-build/coff2qz/coff2qz" ] || fail "coff2qz is not in its own build directory"
ctest --test-dir "$work/subdirectory-build" -N | grep -q "Total Tests: 0" || fail "tests were added to the parent"
[ ! -e "$work/subdirectory-build/CPackConfig.cmake" ] || fail "packaging was added to the parent"

# By FetchContent, from a clone of the sources' last commit.
fetch=
if git -C "$source" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  commit=$(git -C "$source" rev-parse HEAD)
  fetch="include(FetchContent)
FetchContent_Declare(coff2qz GIT_REPOSITORY \"file://$source\" GIT_TAG $commit)
FetchContent_MakeAvailable(coff2qz)"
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
consumer bare-subdirectory "add_subdirectory(\"$source\" coff2qz)" "$work/bin/coff2qz" \
  -DCMAKE_TOOLCHAIN_FILE="$work/board.cmake"
if [ -n "$fetch" ]; then
  consumer bare-fetched "$fetch" "$work/bin/coff2qz" -DCMAKE_TOOLCHAIN_FILE="$work/board.cmake"
fi
PATH=$path
[ ! -e "$work/bare-subdirectory-build/coff2qz/coff2qz" ] || fail "bare metal: the board's coff2qz was built"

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
