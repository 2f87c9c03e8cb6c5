#!/bin/sh
# Builds the project and runs every test: the formatting check, the unit and
# end-to-end tests, the C interface check and the kept fuzz inputs.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
scripts/install-deps.sh all
scripts/check-format.sh
# The demo turns the tests off in the folder it builds in; they go back on.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCPCI_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j2
ctest --test-dir "$build" --output-on-failure -j2
