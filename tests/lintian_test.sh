#!/bin/sh
# lintian_test.sh BUILD_DIR [COMPILER_ID [OPTIMISED]]: builds the Debian package and has
# lintian check it. Any error or warning fails; an informational tag only
# passes where it is listed below, with the reason it may stay.
set -eu
build=$1
compiler=${2:-GNU}
optimised=${3:-1}
command -v lintian >/dev/null || { echo "lintian is needed (Debian package lintian)"; exit 1; }
out=$(mktemp -d "${TMPDIR:-/tmp}/coff2qz-lintian.XXXXXX")
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >/dev/null
deb=$(ls "$out"/coff2qz_*.deb)
# binary-has-unneeded-section .comment: the compiler's and the C runtime's
# version strings, which CPack's strip keeps (Debian's own tools remove
# them with objcopy); they take a few dozen bytes.
allowed='^I: coff2qz: binary-has-unneeded-section \.comment \[usr/bin/(coff2qz|qzinfo|qzcmp)\]$'
# hardening-no-fortify-functions, for clang only: the C library fortifies
# the printf family in C++ only for compilers with __builtin_va_arg_pack,
# which clang lacks, and the programs call no other fortified function.
# In a build without optimisation (Debug, or None without -O) the C library
# fortifies nothing.
if [ "$compiler" = Clang ] || [ "$optimised" != 1 ]; then
  if [ "$optimised" != 1 ]; then
    echo "not checked: fortified calls, which need an optimised build"
  else
    echo "not checked: fortified calls, which the C library gives clang's C++ programs none of"
  fi
  allowed="$allowed|^I: coff2qz: hardening-no-fortify-functions \\[usr/bin/(coff2qz|qzinfo|qzcmp)\\]\$"
fi
# With --fail-on none, any other status than 0 means it could not check.
report=$(lintian -I --pedantic --fail-on none "$deb" 2>/dev/null) ||
  { echo "lintian could not check $deb"; exit 1; }
unexpected=$(printf '%s\n' "$report" | grep -Ev "$allowed" | grep -E '^[EWIP]:' || true)
if [ -n "$unexpected" ]; then
  echo "lintian reports:"
  printf '%s\n' "$unexpected"
  exit 1
fi
echo "lintian: no error or warning in $(basename "$deb")"
