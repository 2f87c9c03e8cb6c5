#!/bin/sh
# Usage: debian_package.sh BUILD_DIR WORK_DIR
set -eu
build=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB >/dev/null)
deb=$(ls "$work"/*.deb | head -n 1)
[ -n "$deb" ] || { echo "no package built"; exit 1; }
listing=$(dpkg-deb -c "$deb")
for f in ./usr/bin/gm_omx_client ./usr/bin/cpci-agent ./usr/include/cpci/cpci.h \
         ./usr/share/man/man1/cpci-agent.1.gz ./usr/share/man/man8/gm_omx_client.8.gz \
         ./usr/include/cpci/cpci.hpp libcpci.so.1 libcpci.a cpciConfig.cmake cpci.pc; do
  echo "$listing" | grep -q -- "$f" || { echo "package lacks $f"; echo "$listing"; exit 1; }
done
dpkg-deb -f "$deb" Package Version | grep -q '^Package: cpci' || exit 1
echo "package: ok ($(basename "$deb"))"
