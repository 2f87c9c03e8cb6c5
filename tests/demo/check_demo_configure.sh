#!/bin/sh
# Runs the configure line of scripts/run-demo.sh in a fresh folder with
# GoogleTest out of reach, and checks that the demo builds only named
# targets, each of which the configured tree has.
# Usage: check_demo_configure.sh SOURCE WORKDIR
set -u
source=$1 work=$2
demo=$source/scripts/run-demo.sh

fail() {
  echo "FAIL: $*"
  exit 1
}

configure=$(grep '^cmake -S \. -B "\$build"' "$demo")
[ -n "$configure" ] || fail "no configure line in $demo"
rm -rf "$work"
build=$work
(cd "$source" &&
  eval "$configure -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON") >"$work.log" 2>&1 ||
  { cat "$work.log"; fail "the demo's configure failed without GoogleTest"; }

build_line=$(grep '^cmake --build "\$build"' "$demo")
targets=${build_line#*--target }
[ "$targets" != "$build_line" ] || fail "the demo builds every target: $build_line"
known=$(cmake --build "$work" --target help) || fail "no target list"
for target in $targets; do
  printf '%s\n' "$known" | grep -q "^$target:" ||
    fail "the demo builds $target, which the tree does not have"
done
rm -rf "$work" "$work.log"
echo "demo configures without GoogleTest; builds only: $targets"
