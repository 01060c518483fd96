#!/bin/sh
# subproject_test.sh SOURCE_DIR: another project includes this one with
# add_subdirectory and converts the bundled example through a custom
# command; then the tools alone are built without GoogleTest.
set -eu
source=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/coff2qz-subproject.XXXXXX")
trap 'rm -rf "$work"' EXIT
expected="51 26 5a 00 00 18 00 40 0c 00 00 00 0a 0f 00 41 08 f4 a0 00 00 00 ff fe 0d 00 00 00 0c 00 00 44 01 00 0a 00 fe 00 01 00 02 12 34 56 78 9a bc 02 00 04 00 00 ca fe f0 0d 03 00 00 00 30 00"
hexof() { od -An -tx1 -v "$1" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }

mkdir "$work/parent"
cat > "$work/parent/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.20)
project(parent LANGUAGES CXX)
include(CTest)
add_subdirectory("$source" coff2qz EXCLUDE_FROM_ALL)
add_custom_command(OUTPUT demo.qz
  COMMAND \$<TARGET_FILE:coff2qz> "$source/examples/demo.coff" demo.qz
  DEPENDS coff2qz VERBATIM)
add_custom_target(image ALL DEPENDS demo.qz)
END
cmake -S "$work/parent" -B "$work/parent-build" >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
cmake --build "$work/parent-build" -j 4 >>"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
[ -x "$work/parent-build/coff2qz/coff2qz" ] || { echo "coff2qz is not in its own build directory"; exit 1; }
[ "$(hexof "$work/parent-build/demo.qz")" = "$expected" ] || { echo "the parent's image is wrong"; exit 1; }
ctest --test-dir "$work/parent-build" -N | grep -q "Total Tests: 0" || { echo "tests were added to the parent"; exit 1; }
[ ! -e "$work/parent-build/CPackConfig.cmake" ] || { echo "packaging was added to the parent"; exit 1; }

# Without GoogleTest: a warning that names the packages, and the tools.
cmake -S "$source" -B "$work/plain" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/log" 2>&1 ||
  { cat "$work/log"; exit 1; }
grep -q "libgtest-dev" "$work/log" || { echo "no word of the packages:"; cat "$work/log"; exit 1; }
cmake --build "$work/plain" -j 4 >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
(cd "$work" && plain/coff2qz "$source/examples/demo.coff" plain.qz >/dev/null)
[ "$(hexof "$work/plain.qz")" = "$expected" ] || { echo "the tools alone convert wrongly"; exit 1; }
if ctest --test-dir "$work/plain" --no-tests=error >/dev/null 2>&1; then
  echo "the README's test command passes where no test was configured"; exit 1
fi
echo "a subproject and a build without the tests' tools both convert the example"
