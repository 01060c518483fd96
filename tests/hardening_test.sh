#!/bin/sh
# hardening_test.sh CXX OPTIMISED TOOL...: hardening-check finds every
# hardening feature in the tools. Where one cannot be had, the test says
# why and checks the rest: fortified calls need an optimised build
# (OPTIMISED 0), and control-flow marks need start files that carry them
# (the C library's of Debian 12 do not, so no program linked there has
# them), which a program built by CXX shows.
set -eu
cxx=$1 optimised=$2
shift 2
command -v hardening-check >/dev/null || { echo "hardening-check is needed (Debian package devscripts)"; exit 1; }
skip=
if [ "$optimised" != 1 ]; then
  echo "not checked: fortified calls, which need an optimised build"
  skip="$skip --nofortify"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/coff2qz-hardening.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf 'int main() { return 0; }\n' > "$work/probe.cpp"
if "$cxx" -fcf-protection -fPIE -pie "$work/probe.cpp" -o "$work/probe" 2>/dev/null; then
  if ! readelf -n "$work/probe" | grep -q "x86 feature: IBT, SHSTK"; then
    echo "not checked: control-flow protection, which the system's start files do not carry"
    skip="$skip --nocfprotection"
  fi
fi
# shellcheck disable=SC2086 # the options are words without blanks
hardening-check $skip "$@" || exit 1
echo "hardening-check finds every feature it was asked for in $*"
