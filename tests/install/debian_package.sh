#!/bin/sh
# Usage: debian_package.sh BUILD_DIR WORK_DIR
# Builds the Debian packages and checks how the files are split between them,
# their dependencies, the stripped binaries, and (when lintian is installed)
# that lintian reports neither errors nor warnings.
set -eu
build=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB >/dev/null)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null ||
  gcc -print-multiarch)
lib=./usr/lib/$multiarch
fail() { echo "$*"; exit 1; }

deb() {
  f=$(ls "$work"/"$1"_*_"$arch".deb 2>/dev/null | head -n 1)
  [ -n "$f" ] || fail "no package $1"
  echo "$f"
}
# has PACKAGE PATH...: every PATH is in PACKAGE, and nothing else under
# /usr/lib, /usr/bin or /usr/include is.
has() {
  package=$1
  shift
  listing=$(dpkg-deb -c "$(deb "$package")" | awk '{print $6}')
  for f in "$@" ./usr/share/doc/"$package"/copyright \
           ./usr/share/doc/"$package"/changelog.Debian.gz; do
    echo "$listing" | grep -qx -- "$f" ||
      fail "$package lacks $f; it holds:" "$listing"
  done
  for f in $(echo "$listing" | grep -E '^\./usr/(lib|bin|include)/.*[^/]$'); do
    echo " $* " | grep -q " $f " || fail "$package holds $f too"
  done
}
# A build folder configured before the libraries moved to the multiarch
# directory keeps the old place in its cache.
if ! dpkg-deb -c "$(deb libcpci1)" | grep -q " $lib/libcpci.so.1 "; then
  fail "libcpci1 lacks $lib/libcpci.so.1; if the build folder is older than" \
    "the multiarch install, reconfigure it: cmake -U CMAKE_INSTALL_LIBDIR $build"
fi
has libcpci1 "$lib/libcpci.so.1" "$lib/libcpci.so.1.0.0"
has libcpci-dev ./usr/include/cpci/cpci.h ./usr/include/cpci/cpci.hpp \
  ./usr/include/cpci/testing.hpp \
  "$lib/libcpci.so" "$lib/libcpci.a" "$lib/pkgconfig/cpci.pc" \
  "$lib/cmake/cpci/cpciConfig.cmake" "$lib/cmake/cpci/cpciConfigVersion.cmake" \
  "$lib/cmake/cpci/cpciTargets.cmake" \
  "$(dpkg-deb -c "$(deb libcpci-dev)" | awk '{print $6}' |
     grep -E 'cmake/cpci/cpciTargets-.*\.cmake$')"
examples=./usr/share/doc/cpci-tools/examples
has cpci-tools ./usr/bin/gm_omx_client ./usr/bin/cpci-agent \
  ./usr/share/man/man1/cpci-agent.1.gz ./usr/share/man/man8/gm_omx_client.8.gz \
  $examples/gm_omx_client.logrotate $examples/vornehome/sol286/qv/bin/unix_wrap
python=$(ls "$work"/python3-cpci_*_all.deb 2>/dev/null | head -n 1)
[ -n "$python" ] || fail "no package python3-cpci"
python_files=$(dpkg-deb -c "$python" | awk '{print $6}')
for f in __init__.py py.typed testing.py; do
  echo "$python_files" | grep -qx "./usr/lib/python3/dist-packages/cpci/$f" ||
    fail "python3-cpci lacks cpci/$f"
done
if echo "$python_files" | grep -q '__pycache__'; then
  fail "python3-cpci holds compiled files"
fi

version=$(dpkg-deb -f "$(deb libcpci1)" Version)
dpkg-deb -f "$(deb libcpci-dev)" Depends | grep -qx "libcpci1 (= $version)" ||
  fail "libcpci-dev must depend on libcpci1 (= $version)"
for package in "$(deb cpci-tools)" "$python"; do
  dpkg-deb -f "$package" Depends | grep -q "libcpci1" ||
    fail "$(basename "$package") must depend on libcpci1"
done
(cd "$work" && dpkg-deb -e "$(deb libcpci1)" control)
grep -qx "libcpci 1 libcpci1 (>= $version)" "$work/control/shlibs" ||
  fail "libcpci1: no shlibs entry"
grep -qx "activate-noawait ldconfig" "$work/control/triggers" ||
  fail "libcpci1: no ldconfig trigger"

# No debug information in what the packages install.
mkdir "$work/root"
for f in "$work"/*.deb; do dpkg-deb -x "$f" "$work/root"; done
for f in "$work/root/usr/bin/"* "$work/root/${lib#./}/libcpci.so.1.0.0" \
         "$work/root/${lib#./}/libcpci.a"; do
  if objdump -h "$f" | grep -q '\.debug_'; then fail "not stripped: $f"; fi
done

if command -v lintian >/dev/null; then
  report=$(lintian --fail-on none "$work"/*.deb 2>&1 | grep -E '^(E|W):' || true)
  [ -z "$report" ] || fail "lintian:" "$report"
  echo "packages: ok, lintian clean ($(cd "$work" && ls *.deb | tr '\n' ' '))"
else
  echo "packages: ok, lintian not installed ($(cd "$work" && ls *.deb | tr '\n' ' '))"
fi
