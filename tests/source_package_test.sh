#!/bin/sh
# source_package_test.sh BUILD_DIR SOURCE_DIR: the source package holds the
# files that git tracks and their list, MANIFEST, no more and no fewer
# (where the sources are a git checkout; else at least no build folder,
# image or git file); once unpacked it builds and passes its own tests,
# and a source package made from the unpacked sources, beside a build
# folder and files of its own, holds the same files again. cpack warns of
# nothing as it makes them.
set -eu
build=$1 source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/coff2qz-source.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }
# cpack's standard error holds no CMake warning (a policy's, say, which
# prints the whole file list with it).
no_warning() {
  ! grep -q '^CMake [A-Za-z ]*Warning' "$work/errors" || { cat "$work/errors"; fail "$1"; }
}
cpack --config "$build/CPackSourceConfig.cmake" -B "$work" >"$work/log" 2>"$work/errors" ||
  { cat "$work/log" "$work/errors"; fail "no source package"; }
no_warning "cpack warns as it makes the source package"
package=$(ls "$work"/coff2qz-*.tar.gz)
tar tzf "$package" | grep -v '/$' | sed 's|^[^/]*/||' | sort >"$work/files"
if git -C "$source" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  git -C "$source" -c core.quotePath=off ls-files | LC_ALL=C sort >"$work/tracked"
  { cat "$work/tracked"; echo MANIFEST; } | sort >"$work/expected"
  diff "$work/expected" "$work/files" >"$work/diff" ||
    { cat "$work/diff"; fail "the source package is not what git tracks (< tracked, > packaged)"; }
  tar xzf "$package" -O "$(basename "$package" .tar.gz)/MANIFEST" | diff "$work/tracked" - >"$work/diff" ||
    { cat "$work/diff"; fail "MANIFEST is not what git tracks (< tracked, > listed)"; }
else
  echo "not checked: that the package holds what git tracks, the sources being no git checkout"
fi
! grep -Eq '^build|(^|/)\.git(/|$)|\.qz$|(^|/)Testing/' "$work/files" ||
  fail "the source package holds build folders, images or git's files"
echo "$(wc -l <"$work/files") files in $(basename "$package")"

mkdir "$work/unpacked"
tar xzf "$package" -C "$work/unpacked"
tree=$(ls -d "$work"/unpacked/*)
cmake -S "$tree" -B "$tree/build" >"$work/log" 2>&1 || { cat "$work/log"; fail "the unpacked sources do not configure"; }
cmake --build "$tree/build" -j 4 >"$work/log" 2>&1 || { cat "$work/log"; fail "the unpacked sources do not build"; }
# Its own tests, but for those that package and install it again.
ctest --test-dir "$tree/build" -j 4 --no-tests=error \
  -E '^(source_package|consumers_and_tools_alone|debian_package|lintian|install_and_run)$' \
  >"$work/log" 2>&1 || { tail -30 "$work/log"; fail "the unpacked sources fail their tests"; }
grep "tests passed" "$work/log"
echo "the unpacked source package builds and passes its tests"

# Made again from the unpacked sources, which have no git: their build
# folder, another of a name that no pattern knows, and files that are not
# the project's are left out.
mkdir "$tree/out" "$work/again"
echo 'set(CMAKE_BUILD_TYPE Debug)' >"$tree/out/CMakeCache.txt"
echo 'int scratch;' >"$tree/src/scratch.cpp"
echo 'to do' >"$tree/notes.txt"
cpack --config "$tree/build/CPackSourceConfig.cmake" -B "$work/again" >"$work/log" 2>"$work/errors" ||
  { cat "$work/log" "$work/errors"; fail "no source package from the unpacked sources"; }
no_warning "cpack warns as it makes the source package from the unpacked sources"
tar tzf "$work"/again/coff2qz-*.tar.gz | grep -v '/$' | sed 's|^[^/]*/||' | sort >"$work/files-again"
diff "$work/files" "$work/files-again" >"$work/diff" ||
  { cat "$work/diff"; fail "made from the unpacked sources, the source package differs (< first, > again)"; }
echo "made again from the unpacked sources, the source package holds the same $(wc -l <"$work/files-again") files"
