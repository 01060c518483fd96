#!/bin/sh
# install_test.sh BUILD_DIR SOURCE_DIR [SUFFIX EMULATOR...]: installs into a
# temporary prefix and runs the installed tools on the bundled example. A
# cross build's programs (named with SUFFIX, ".exe" say, or "none") run
# through EMULATOR, their text compared with line ends normalised.
set -eu
build=$1 source=$2
suffix=${3:-none}
[ "$suffix" = none ] && suffix=
[ $# -ge 3 ] && shift 3 || shift $#
emulator=$* # words without blanks, as the build gives them
tool() { name=$1; shift; $emulator "$prefix/bin/$name$suffix" "$@"; }
unix() { printf '%s' "$1" | tr -d '\r'; }
prefix=$(mktemp -d "${TMPDIR:-/tmp}/coff2qz-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

for page in coff2qz qzinfo qzcmp; do
  ls "$prefix"/share/man/man1/$page.1* >/dev/null
done
ls "$prefix"/share/man/man5/qz.5* >/dev/null

cd "$prefix"
expected_listing='I: 0x0040-0x0046 In:   29, out:   29
X: 0x00fe-0x0103 In:   15, out:   15
Y: 0x0000-0x0002 In:    9, out:    9
In: 53, out: 58'
listing=$(unix "$(tool coff2qz "$source/examples/demo.coff" demo.qz)")
[ "$listing" = "$expected_listing" ] || { echo "coff2qz printed: $listing"; exit 1; }

expected_info='demo.qz:
    offset  space  first   end      words   bytes
         3  I      0x0040  0x0046       6      24
        32  X      0x00fe  0x0103       5      10
        47  Y      0x0000  0x0002       2       4
  execution address 0x0030
  I: 1 record, 6 words
  X: 1 record, 5 words
  Y: 1 record, 2 words'
info=$(unix "$(tool qzinfo demo.qz)")
[ "$info" = "$expected_info" ] || { echo "qzinfo printed: $info"; exit 1; }

tool qzcmp demo.qz demo.qz
tool coff2qz -x 0x100 "$source/examples/demo.coff" other.qz >/dev/null
status=0
difference=$(tool qzcmp demo.qz other.qz) || status=$?
difference=$(unix "$difference")
[ "$status" = 1 ] && [ "$difference" = "execution address: demo.qz 0x0030, other.qz 0x0100" ] ||
  { echo "qzcmp: status $status, printed: $difference"; exit 1; }
echo "installed tools work"
