#!/bin/sh
# Builds the project and shows the collector answering a scripted agent.
set -eu
cd "$(dirname "$0")/.."
echo "The collector is not built yet."
