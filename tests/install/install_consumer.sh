#!/bin/sh
# Usage: install_consumer.sh BUILD_DIR CONSUMER_SOURCE WORK_DIR
set -eu
build=$1 consumer=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in include/cpci/cpci.h include/cpci/cpci.hpp include/cpci/testing.hpp \
    bin/gm_omx_client bin/cpci-agent; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name libcpci.a | head -n 1)")
[ -n "$libdir" ] && [ -e "$libdir/libcpci.a" ] || { echo "no libcpci.a"; exit 1; }
soname=$(objdump -p "$libdir/libcpci.so" | awk '/SONAME/ {print $2}')
[ "$soname" = libcpci.so.1 ] || { echo "unexpected SONAME: $soname"; exit 1; }

# find_package, shared and static, from C++ (also through cpci.hpp) and from
# a C-only project (which gets the C++ runtime only through the static
# target's link interface).
for language in CXX C; do
  for target in cpci::cpci cpci::cpci_static; do
    out=$work/cmake-$language-$(echo "$target" | tr ':' '_')
    cmake -S "$consumer" -B "$out" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCPCI_CONSUMER_LANGUAGE="$language" -DCPCI_TARGET="$target" >/dev/null
    cmake --build "$out" >/dev/null
    LD_LIBRARY_PATH="$libdir" "$out/consumer"
    if [ "$language" = CXX ]; then LD_LIBRARY_PATH="$libdir" "$out/consumer_hpp"; fi
  done
done
# The static consumers must not need the shared library at run time.
for language in CXX C; do
  if objdump -p "$work/cmake-$language-cpci__cpci_static/consumer" |
    grep -q 'NEEDED.*libcpci'; then
    echo "the $language consumer of cpci::cpci_static needs libcpci.so"
    exit 1
  fi
done

# pkg-config, from C: shared, and static (--static) from a prefix that holds
# only the archive, so that -lcpci cannot pick the shared library.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/consumer-pc" "$consumer/consumer.c" \
  $(pkg-config --cflags --libs cpci)
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"
static=$work/static-prefix
cp -R "$prefix" "$static"
staticlib=$static${libdir#"$prefix"}
rm -f "$staticlib"/libcpci.so*
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/consumer-pc-static" \
  "$consumer/consumer.c" \
  $(PKG_CONFIG_PATH="$staticlib/pkgconfig" pkg-config --static --cflags --libs cpci)
"$work/consumer-pc-static"
echo "install and consumers: ok"
