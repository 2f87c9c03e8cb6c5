#!/bin/sh
# Usage: apt_install.sh DEB_DIR
# Installs the Debian packages from DEB_DIR on this machine with apt-get and
# purges them again, so it needs root (or sudo) and a machine of its own: CI
# runs it, the test suite does not. It checks that a C consumer builds with
# libcpci-dev alone (pkg-config and find_package) and runs with libcpci1
# alone, that man finds both manual pages, that the system's python3 imports
# the Python package, and that purging the packages
# leaves no file or directory of theirs behind.
set -eu
debs=$(cd "$1" && pwd)
consumer=$(cd "$(dirname "$0")/consumer" && pwd)
if [ "$(id -u)" = 0 ]; then sudo=; else sudo=sudo; fi
export DEBIAN_FRONTEND=noninteractive
apt() { $sudo apt-get -y -qq "$@" >/dev/null; }
fail() { echo "$*"; exit 1; }
packages="libcpci1 libcpci-dev cpci-tools python3-cpci"
deb() { ls "$debs"/"$1"_*.deb | head -n 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for p in $packages; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    fail "$p is installed already"
  fi
  dpkg-deb -c "$(deb "$p")" | awk '{print substr($6, 2)}'
done | sed 's|/$||' | sort -u > "$work/paths"
# The directories that exist before are not the packages' to remove.
while read -r path; do
  [ -e "$path" ] || echo "$path"
done < "$work/paths" > "$work/new-paths"

apt install "$(deb libcpci1)" "$(deb libcpci-dev)"
cc -o "$work/consumer" "$consumer/consumer.c" $(pkg-config --cflags --libs cpci)
cmake -S "$consumer" -B "$work/cmake" -DCPCI_CONSUMER_LANGUAGE=C >/dev/null
cmake --build "$work/cmake" >/dev/null
apt purge libcpci-dev
"$work/consumer" || fail "the pkg-config consumer fails with libcpci1 alone"
"$work/cmake/consumer" || fail "the CMake consumer fails with libcpci1 alone"

apt install "$(deb cpci-tools)"
cpci-agent --help >/dev/null
man -w cpci-agent >/dev/null || fail "man -w cpci-agent finds no manual"
man -w 8 gm_omx_client >/dev/null || fail "man -w 8 gm_omx_client finds no manual"

apt install "$(deb python3-cpci)"
/usr/bin/python3 -c 'import cpci; cpci.Provider' ||
  fail "the system's python3 does not find the package cpci"

apt purge libcpci1 cpci-tools python3-cpci
left=$(while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done < "$work/new-paths")
[ -z "$left" ] || fail "left behind after purging:" "$left"
for p in $packages; do
  state=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  case $state in '' | un*) ;; *) fail "dpkg still knows $p: $state" ;; esac
done
echo "apt install: ok ($(echo $packages))"
