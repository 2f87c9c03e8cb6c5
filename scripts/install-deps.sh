#!/bin/sh
# Installs the Debian packages the build, the tests and the benchmarks need,
# when any is missing. Usage: scripts/install-deps.sh [build|all]
#   build: what scripts/run-demo.sh needs (compiler, cmake, ninja)
#   all:   also the test, sanitizer and benchmark dependencies (the default)
set -eu
build="cmake ninja-build g++"
all="$build clang libclang-rt-14-dev clang-format libgtest-dev libgmock-dev
  libbenchmark-dev libexpat1-dev libpugixml-dev pkg-config dpkg-dev lintian
  man-db python3 mypy"
case "${1:-all}" in
  build) wanted=$build ;;
  all) wanted=$all ;;
  *) echo "usage: $0 [build|all]" >&2; exit 2 ;;
esac
missing=
for p in $wanted; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' ||
    missing="$missing $p"
done
[ -n "$missing" ] || exit 0
echo "installing:$missing"
if [ "$(id -u)" = 0 ]; then sudo=; else sudo=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
