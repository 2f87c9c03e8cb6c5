#!/bin/sh
# Fails when a C or C++ source of the project is not formatted as
# .clang-format says; prints the offending places.
set -eu
cd "$(dirname "$0")/.."
files=$(git ls-files --cached --others --exclude-standard -- \
  '*.h' '*.hpp' '*.c' '*.cpp' | grep -v '^fuzz/corpus/' || true)
[ -n "$files" ] || exit 0
# shellcheck disable=SC2086
clang-format --dry-run --Werror $files
