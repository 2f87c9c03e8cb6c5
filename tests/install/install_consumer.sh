#!/bin/sh
# Usage: install_consumer.sh BUILD_DIR CONSUMER_SOURCE WORK_DIR
set -eu
build=$1 consumer=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in include/cpci/cpci.h include/cpci/cpci.hpp bin/gm_omx_client bin/cpci-agent; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name libcpci.a | head -n 1)")
[ -n "$libdir" ] && [ -e "$libdir/libcpci.a" ] || { echo "no libcpci.a"; exit 1; }
soname=$(objdump -p "$libdir/libcpci.so" | awk '/SONAME/ {print $2}')
[ "$soname" = libcpci.so.1 ] || { echo "unexpected SONAME: $soname"; exit 1; }

# find_package, shared and static.
for target in cpci::cpci cpci::cpci_static; do
  out=$work/cmake-$(echo "$target" | tr ':' '_')
  cmake -S "$consumer" -B "$out" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCPCI_TARGET="$target" >/dev/null
  cmake --build "$out" >/dev/null
  LD_LIBRARY_PATH="$libdir" "$out/consumer"
  LD_LIBRARY_PATH="$libdir" "$out/consumer_hpp"
done

# pkg-config, from C.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/consumer-pc" "$consumer/consumer.c" \
  $(pkg-config --cflags --libs cpci)
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"
echo "install and consumers: ok"
