#!/bin/sh
# archive_test.sh BUILD_DIR GENERATOR [SUFFIX EMULATOR...]: the release
# archive (cpack -G TGZ, or ZIP for Windows) holds the three tools, their
# manual pages (as text in the ZIP), the documents and the CMake package,
# and a licence for each library that the linker put into the tools; its
# tools need no shared library of their own and convert the bundled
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
# Each object and archive member that the linker put into a tool (its map,
# link-maps/TOOL.map) is coff2qz's own or comes from a library whose
# licence the archive carries in share/doc/coff2qz/third-party; a file of
# a library that this list does not know fails.
notices="$top/share/doc/coff2qz/third-party"
library_of() {
  case "$generator:$1" in
    *:CMakeFiles/coff2qz.dir/*|*:CMakeFiles/qzinfo.dir/*|*:CMakeFiles/qzcmp.dir/*|*:libcoff2qz_*.a)
      echo coff2qz; return ;;
  esac
  case "$generator:$(basename "$1")" in
    TGZ:crt1.o|TGZ:rcrt1.o|TGZ:Scrt1.o|TGZ:crti.o|TGZ:crtn.o|TGZ:libc.a|TGZ:libm.a|TGZ:libm-*.a|\
    TGZ:libmvec.a|TGZ:libpthread.a|TGZ:libdl.a|TGZ:librt.a) echo glibc ;;
    ZIP:crt2.o|ZIP:libmingw32.a|ZIP:libmingwex.a|ZIP:libmoldname.a|ZIP:libmsvcrt.a|\
    ZIP:libkernel32.a|ZIP:libadvapi32.a|ZIP:libshell32.a|ZIP:libuser32.a) echo mingw-w64 ;;
    ZIP:libpthread.a|ZIP:libwinpthread.a) echo winpthreads ;;
    *:crtbegin*.o|*:crtend*.o|*:libgcc.a|*:libgcc_eh.a|*:libstdc++.a|*:libsupc++.a|*:libssp.a|\
    *:libssp_nonshared.a) echo gcc ;;
  esac
}
# notice FILE TEXT: the archive's third-party/FILE holds TEXT.
notice() {
  grep -qF "$2" "$notices/$1" 2>/dev/null || fail "$(basename "$archive") lacks third-party/$1 with \"$2\""
}
for tool in coff2qz qzinfo qzcmp; do
  map="$build/link-maps/$tool.map"
  [ -f "$map" ] || fail "no linker map $map"
  # Archive members, as "archive(member)" at the start of a line before
  # the memory map; objects, as the memory map's LOAD lines.
  awk '/^Linker script and memory map/ { body = 1 }
       !body && /^[^ ]+\([^ ]*\)( |$)/ { file = $1; sub(/\(.*/, "", file); print file }
       body && /^LOAD / && $2 ~ /\.(o|obj)$/ { print $2 }' "$map" | sort -u >"$work/linked"
  grep -q '^libcoff2qz_' "$work/linked" || fail "$map names none of coff2qz's own libraries"
  while read -r file; do
    library=$(library_of "$file")
    [ -n "$library" ] || fail "$tool links $file, of a library whose notice this test does not know"
    echo "$library" >>"$work/libraries"
  done <"$work/linked"
done
for library in $(sort -u "$work/libraries"); do
  case $library in
    coff2qz) notice ../copyright "License: Expat" ;;
    glibc) notice LGPL-2.1 "GNU LESSER GENERAL PUBLIC LICENSE" && notice LGPL-2.1 "Version 2.1, February 1999" &&
      notice glibc.copyright "GNU C Library" && notice README "GNU C Library (glibc)" &&
      notice README "Section 6 of the LGPL" ;;
    gcc) notice GPL-3 "GNU GENERAL PUBLIC LICENSE" && notice GPL-3 "Version 3, 29 June 2007" &&
      notice GCC-exception-3.1 "GCC RUNTIME LIBRARY EXCEPTION" && notice GCC-exception-3.1 "Version 3.1" &&
      notice README "GNU C++ Library (libstdc++)" ;;
    mingw-w64) notice mingw-w64.copyright "Files: mingw-w64-crt/" && notice README "MinGW-w64's runtime" ;;
    winpthreads) notice mingw-w64.copyright "Files: mingw-w64-libraries/winpthreads/*" &&
      notice README "winpthreads" ;;
  esac
done
! grep -q '@[A-Z_]*@' "$notices/README" || fail "third-party/README holds an unfilled @NAME@"
linked=$(sort -u "$work/libraries" | tr '\n' ' ')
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
echo "$(basename "$archive"): the tools, pages, documents and package; the notices of ${linked% }; the example converts"
