#!/bin/sh
# Builds the project and shows the collector answering a scripted agent:
# cpci-agent starts gm_omx_client, which runs the sample collection script
# (examples/vornehome) for each data request; the rows appear as tables.
# Needs no root rights: the cache files go to a temporary directory.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
scripts/install-deps.sh build
# Without the tests the configure asks for none of their packages
# (GoogleTest and the rest), and only the two programs the demo runs are
# built.
cmake -S . -B "$build" -G Ninja -DCPCI_BUILD_TESTS=OFF
cmake --build "$build" -j2 --target gm_omx_client cpci-agent

GM_CACHE_HOME=$(mktemp -d)
trace=$(mktemp)
trap 'rm -rf "$GM_CACHE_HOME" "$trace"' EXIT
export GM_CACHE_HOME
export VORNEHOME=examples/vornehome
export CP_TRACE=error CP_TRACE_FILE="$trace"

echo
echo "== The collector under cpci-agent (cache files in $GM_CACHE_HOME)"
status=0
"$build/tools/cpci-agent/cpci-agent" -f - -- "$build/src/collector/gm_omx_client" <<'SCENARIO' || status=$?
# Epoch needs a family uuid (at least 32 characters) and a replica uuid.
started Epoch FAMUUID=6f1c2a7e-0000-4000-8000-000000000001 REPUUID=replica-1
request Epoch
# Epoch_All needs no input values.
request Epoch_All
# Packet_References reads the packets to list from CONCAT.
started Packet_References CONCAT=pkt-a,pkt-b,pkt-c
request Packet_References
# Error answers: the sample script knows no such family (code 3), and a
# family uuid shorter than 32 characters is refused before any script runs
# (code 6).
started Epoch FAMUUID="no such family, though long enough" REPUUID=r
request Epoch
started Epoch FAMUUID=short
request Epoch
shutdown
SCENARIO
echo
echo "== The collector's trace records (class error):"
cat "$trace"
exit "$status"
