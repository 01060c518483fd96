#!/bin/sh
# consumer_test.sh SOURCE_DIR BUILD_DIR: other projects take this one in, by
# find_package from an install, by add_subdirectory, by FetchContent (a
# file:// clone, where the sources are a git checkout) and, where a MinGW
# cross compiler is there, from a parent that builds for Windows. Each
# converts the bundled example with coff2qz_add_image(... EXEC 0x100
# VERIFY), gets coff2qz's own image, and converts again once the input is
# touched. Then the tools alone are built without GoogleTest.
set -eu
source=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/coff2qz-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; [ -f "$work/log" ] && cat "$work/log"; exit 1; }
run() { "$@" >>"$work/log" 2>&1 || fail "failed: $*"; }
hexof() { od -An -tx1 -v "$1" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }

cp "$source/examples/demo.coff" "$work/demo.coff"
"$build/coff2qz" -x 0x100 "$work/demo.coff" "$work/expected.qz" >/dev/null
expected=$(hexof "$work/expected.qz")

# consumer NAME PRELUDE [CMAKE ARGUMENTS...]: a project that takes coff2qz
# in by PRELUDE and converts the example; its image must be coff2qz's, and
# touching the input must convert it again.
consumer() {
  name=$1 prelude=$2
  shift 2
  mkdir "$work/$name"
  cat > "$work/$name/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project($name LANGUAGES CXX)
include(CTest)
$prelude
coff2qz_add_image(demo_image INPUT "$work/demo.coff" OUTPUT images/demo.qz EXEC 0x100 VERIFY)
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
  # Up to date: nothing to do. The input touched: converted again.
  : >"$work/log"
  run cmake --build "$work/$name-build" -v
  ! grep -q "Converting" "$work/log" || fail "$name: converted again without a change"
  touch -d "@$(($(date +%s) - 5))" "$image"
  touch "$work/demo.coff"
  : >"$work/log"
  run cmake --build "$work/$name-build" -v
  grep -q "Converting $work/demo.coff into images/demo.qz" "$work/log" ||
    fail "$name: not converted again after the input changed"
  echo "$name: converted, verified, converted again"
}

# From an install: the package configuration, its version check, the
# imported tools.
run cmake --install "$build" --prefix "$work/prefix"
[ -f "$work/prefix/lib/cmake/coff2qz/coff2qz-config-version.cmake" ] ||
  [ -n "$(find "$work/prefix" -name coff2qz-config-version.cmake)" ] || fail "no version file"
consumer installed "find_package(coff2qz 1 REQUIRED)" -DCMAKE_PREFIX_PATH="$work/prefix"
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

# A converter that makes a different image fails the build under VERIFY
# (the last -x counts).
cat > "$work/shifted.sh" <<END
#!/bin/sh
exec "$build/coff2qz" "\$@" -x 0x200
END
chmod +x "$work/shifted.sh"
mkdir "$work/mismatch"
cat > "$work/mismatch/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project(mismatch LANGUAGES NONE)
find_package(coff2qz 1 REQUIRED)
coff2qz_add_image(demo_image INPUT "$work/demo.coff" OUTPUT demo.qz EXEC 0x100 VERIFY)
END
: >"$work/log"
run cmake -S "$work/mismatch" -B "$work/mismatch-build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCOFF2QZ_EXECUTABLE="$work/shifted.sh" -DCOFF2QZ_QZCMP_EXECUTABLE="$build/qzcmp"
if cmake --build "$work/mismatch-build" >"$work/log" 2>&1; then
  fail "VERIFY let an image through that differs from its executable"
fi
grep -q "execution address: .*0x0100, .*0x0200" "$work/log" || fail "VERIFY failed without qzcmp's word"
echo "mismatch: VERIFY fails the build"

# Inside the parent's build, with no tests or packaging of its own there.
consumer subdirectory "add_subdirectory(\"$source\" coff2qz)"
[ -x "$work/subdirectory-build/coff2qz/coff2qz" ] || fail "coff2qz is not in its own build directory"
ctest --test-dir "$work/subdirectory-build" -N | grep -q "Total Tests: 0" || fail "tests were added to the parent"
[ ! -e "$work/subdirectory-build/CPackConfig.cmake" ] || fail "packaging was added to the parent"

# By FetchContent, from a clone of the sources' last commit.
if git -C "$source" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  commit=$(git -C "$source" rev-parse HEAD)
  consumer fetched "include(FetchContent)
FetchContent_Declare(coff2qz GIT_REPOSITORY \"file://$source\" GIT_TAG $commit)
FetchContent_MakeAvailable(coff2qz)"
else
  echo "fetched: skipped, the sources are no git checkout"
fi

# A parent that builds for Windows runs the build machine's coff2qz, never
# the one it builds; without one it says how to get one.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  mkdir "$work/bin"
  ln -s "$build/coff2qz" "$build/qzcmp" "$work/bin/"
  path=$PATH
  PATH="$work/bin:$PATH"
  consumer cross "add_subdirectory(\"$source\" coff2qz EXCLUDE_FROM_ALL)" \
    -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64.cmake"
  PATH=$path
  [ ! -e "$work/cross-build/coff2qz/coff2qz.exe" ] || fail "cross: the target's coff2qz was built"
  mkdir "$work/no-host"
  cp "$work/cross/CMakeLists.txt" "$work/no-host/"
  if cmake -S "$work/no-host" -B "$work/no-host-build" \
       -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64.cmake" >"$work/log" 2>&1; then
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
