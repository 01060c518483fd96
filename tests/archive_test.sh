#!/bin/sh
# archive_test.sh BUILD_DIR GENERATOR [SUFFIX EMULATOR...]: the release
# archive (cpack -G TGZ, or ZIP for Windows) holds the three tools, their
# manual pages (as text in the ZIP), the documents and the CMake package;
# its tools need no shared library of their own and convert the bundled
# example. A cross build's programs (named with SUFFIX, ".exe" say, or
# "none") run through EMULATOR.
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
# The tarball keeps the Debian package's gzipped pages and change log; the
# ZIP, for Windows, which opens neither, the pages as plain text and the
# change log as it is.
if [ "$generator" = ZIP ]; then
  pages=".txt" changelog=changelog
else
  pages=".gz" changelog=changelog.gz
fi
for file in bin/coff2qz$suffix bin/qzinfo$suffix bin/qzcmp$suffix share/man/man1/coff2qz.1$pages \
            share/man/man1/qzinfo.1$pages share/man/man1/qzcmp.1$pages share/man/man5/qz.5$pages \
            share/doc/coff2qz/README.md share/doc/coff2qz/cmake.md share/doc/coff2qz/README.packaging \
            share/doc/coff2qz/copyright share/doc/coff2qz/$changelog \
            lib/cmake/coff2qz/coff2qz-config.cmake; do
  [ -f "$top/$file" ] || fail "$(basename "$archive") lacks $file"
done
if [ "$generator" = ZIP ]; then
  gzipped=$(cd "$top" && find . -name '*.gz')
  [ -z "$gzipped" ] || fail "$(basename "$archive") holds gzipped files: $gzipped"
  # Rendered: the page's title line, no roff requests or font escapes, no
  # overstriking or terminal sequences.
  for page in man1/coff2qz.1 man1/qzinfo.1 man1/qzcmp.1 man5/qz.5; do
    text="$top/share/man/$page.txt"
    name=$(basename "$page" | sed 's/\.\(.\)$/(\1)/' | tr '[:lower:]' '[:upper:]')
    head -1 "$text" | grep -q "^$name " || fail "$page.txt does not start with its title $name"
    ! grep -Eq '^\.[A-Z]|\\f[BIRP]' "$text" || fail "$page.txt holds roff, not text"
    ! LC_ALL=C grep -q "$(printf '[\b\033]')" "$text" || fail "$page.txt holds overstriking or escapes"
  done
fi
if [ -n "$suffix" ]; then
  echo "not checked: that the tools need no shared library, which file tells of native programs alone (windows_system_dlls_only checks the Windows ones)"
elif ! command -v file >/dev/null; then
  echo "not checked: that the tools are statically linked, which needs file (Debian package file)"
else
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
