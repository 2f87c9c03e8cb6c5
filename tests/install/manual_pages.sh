#!/bin/sh
# Usage: manual_pages.sh CPCI_AGENT MAN_DIR COLLECTOR_SOURCE_DIR
# The manual pages are written by hand, so they drift from the programs
# unless checked: cpci-agent's --help and its manual must name the same
# options, and the collector's manual every variable the collector reads.
set -eu
agent=$1 man=$2 collector=$3
help_options=$("$agent" --help |
  sed -n '/^Options:/,/^$/p' | grep -oE '^ +(-[a-zA-Z], )?--[a-z-]+' |
  grep -oE -- '--?[a-zA-Z-]+' | sort -u)
# Option entries of the manual are the .TP tags of its OPTIONS section.
man_options=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$man/cpci-agent.1" |
  sed -n '/^\.TP/{n;p;}' | sed 's/\\f[BIRP]//g; s/\\-/-/g' |
  sed 's/ [A-Z][A-Z]*$//' | grep -oE -- '--?[a-zA-Z-]+' | sort -u)
[ -n "$help_options" ] || { echo "no options found in --help"; exit 1; }
if [ "$help_options" != "$man_options" ]; then
  echo "cpci-agent --help and cpci-agent.1 name different options"
  echo "--help:" $help_options
  echo "manual:" $man_options
  exit 1
fi
status=0
for v in $(grep -ohE 'getenv\("[A-Z_]+"\)' "$collector"/*.cpp |
  sed 's/getenv("//; s/")//' | sort -u) CP_PORT; do
  grep -q "^\.B $v\$" "$man/gm_omx_client.8" ||
    { echo "gm_omx_client.8 does not describe $v"; status=1; }
done
[ $status = 0 ] && echo "manual pages: ok ($(echo $help_options | wc -w) options)"
exit $status
