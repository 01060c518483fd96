#!/bin/sh
# package_test.sh BUILD_DIR VERSION: builds the Debian package and checks
# what it declares and holds.
set -eu
build=$1 version=$2
rm -rf "$build/packages"
unset SOURCE_DATE_EPOCH
cpack --config "$build/CPackConfig.cmake" -G DEB >/dev/null
deb=$(ls "$build"/packages/coff2qz_"$version"_*.deb)
info=$(dpkg-deb --info "$deb")
for field in "Package: coff2qz" "Version: $version" "Section: devel" "Depends: .*libc6" "Description: COFF executable"; do
  echo "$info" | grep -q "^ $field" || { echo "missing '$field' in:"; echo "$info"; exit 1; }
done
contents=$(dpkg-deb --contents "$deb")
for file in usr/bin/coff2qz usr/bin/qzinfo usr/bin/qzcmp usr/share/man/man1/coff2qz.1.gz \
            usr/share/man/man1/qzinfo.1.gz usr/share/man/man1/qzcmp.1.gz usr/share/man/man5/qz.5.gz \
            usr/share/doc/coff2qz/copyright usr/share/doc/coff2qz/changelog.gz \
            usr/share/doc/coff2qz/README.md usr/share/doc/coff2qz/cmake.md \
            usr/share/doc/coff2qz/README.packaging; do
  echo "$contents" | grep -q " \./$file\$" || { echo "missing $file in:"; echo "$contents"; exit 1; }
done
# The release archives' notices of the libraries linked in are not the
# Debian package's, whose tools take the C library from the system.
! echo "$contents" | grep -q "/third-party/" || { echo "the package holds third-party notices:"; echo "$contents"; exit 1; }
# Made again, without SOURCE_DATE_EPOCH: the same bytes.
first=$(sha256sum "$deb" | cut -d' ' -f1)
again=$(mktemp -d "${TMPDIR:-/tmp}/coff2qz-again.XXXXXX")
trap 'rm -rf "$again"' EXIT
sleep 1
(unset SOURCE_DATE_EPOCH; cpack --config "$build/CPackConfig.cmake" -G DEB -B "$again" >/dev/null)
second=$(sha256sum "$again"/coff2qz_*.deb | cut -d' ' -f1)
[ "$first" = "$second" ] || { echo "two runs of cpack gave different packages: $first, $second"; exit 1; }
echo "package $deb is sound, and the same bytes when made again ($first)"
