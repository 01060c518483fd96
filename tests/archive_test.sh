#!/bin/sh
# archive_test.sh BUILD_DIR GENERATOR [SUFFIX EMULATOR...]: the release
# archive (cpack -G TGZ, or ZIP for Windows) holds the three tools, their
# manual pages, the documents and the CMake package; its tools need no
# shared library of their own and convert the bundled example. A cross
# build's programs (named with SUFFIX, ".exe" say, or "none") run through
# EMULATOR.
set -eu
build=$1 generator=$2
suffix=${3:-none}
[ "$suffix" = none ] && suffix=
[ $# -ge 3 ] && shift 3 || shift $#
emulator=$*
work=$(mktemp -d "${TMPDIR:-/tmp}/coff2qz-archive.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }
cpack --config "$build/CPackConfig.cmake" -G "$generator" -B "$work" >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "cpack -G $generator failed"; }
archive=$(ls "$work"/coff2qz-*.tar.gz "$work"/coff2qz-*.zip 2>/dev/null || true)
[ -n "$archive" ] || fail "cpack -G $generator made no archive"
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$archive")
top=$(ls -d "$work"/unpacked/*)
for file in bin/coff2qz$suffix bin/qzinfo$suffix bin/qzcmp$suffix share/man/man1/coff2qz.1.gz \
            share/man/man1/qzinfo.1.gz share/man/man1/qzcmp.1.gz share/man/man5/qz.5.gz \
            share/doc/coff2qz/README.md \
            share/doc/coff2qz/copyright lib/cmake/coff2qz/coff2qz-config.cmake; do
  [ -f "$top/$file" ] || fail "$(basename "$archive") lacks $file"
done
if [ -z "$suffix" ] && command -v file >/dev/null; then
  for tool in coff2qz qzinfo qzcmp; do
    file -L "$top/bin/$tool" | grep -Eq "static-pie linked|statically linked" ||
      fail "$tool in the archive needs shared libraries: $(file -L "$top/bin/$tool")"
  done
fi
cp "$(dirname "$0")/../examples/demo.coff" "$work/demo.coff"
(cd "$work" && $emulator "$top/bin/coff2qz$suffix" demo.coff demo.qz >/dev/null) ||
  fail "the archive's coff2qz does not convert the example"
(cd "$work" && $emulator "$top/bin/qzcmp$suffix" demo.coff demo.qz) ||
  fail "the archive's qzcmp finds its image unlike the example"
echo "$(basename "$archive"): the tools, pages, documents and package; the example converts"
