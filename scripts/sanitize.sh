#!/bin/sh
# Builds the tests with clang under a sanitizer and runs them, failing on any
# report. Usage: scripts/sanitize.sh asan|tsan
set -eu
cd "$(dirname "$0")/.."
kind=${1:?usage: scripts/sanitize.sh asan|tsan}
case "$kind" in
  asan) flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
        export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ;;
  tsan) flags="-fsanitize=thread -fno-omit-frame-pointer"
        export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ;;
  *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
esac
build=build-$kind
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j2
# The packaging tests build unsanitized consumers; they run in the plain build.
ctest --test-dir "$build" --output-on-failure -j2 -E "install_consumer|debian_package"
