#!/bin/sh
# package_test.sh BUILD_DIR VERSION: builds the Debian package and checks
# what it declares and holds.
set -eu
build=$1 version=$2
rm -rf "$build/packages"
cpack --config "$build/CPackConfig.cmake" -G DEB >/dev/null
deb=$(ls "$build"/packages/coff2qz_"$version"_*.deb)
info=$(dpkg-deb --info "$deb")
for field in "Package: coff2qz" "Version: $version" "Section: devel" "Depends: .*libc6" "Description: COFF executable"; do
  echo "$info" | grep -q "^ $field" || { echo "missing '$field' in:"; echo "$info"; exit 1; }
done
contents=$(dpkg-deb --contents "$deb")
for file in usr/bin/coff2qz usr/bin/qzinfo usr/bin/qzcmp usr/share/man/man1/coff2qz.1.gz \
            usr/share/man/man1/qzinfo.1.gz usr/share/man/man1/qzcmp.1.gz \
            usr/share/doc/coff2qz/copyright usr/share/doc/coff2qz/changelog.gz \
            usr/share/doc/coff2qz/README.md; do
  echo "$contents" | grep -q " \./$file\$" || { echo "missing $file in:"; echo "$contents"; exit 1; }
done
echo "package $deb is sound"
