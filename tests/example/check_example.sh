#!/bin/sh
# Runs the example provider under cpci-agent through scenario.txt and checks
# each answer in the agent's JSON lines.
# Usage: check_example.sh AGENT PROVIDER SCENARIO WORKDIR
set -u
agent=$1 provider=$2 scenario=$3 work=$4
mkdir -p "$work" || exit 1
out=$work/agent.json log=$work/provider.log
failed=0

"$agent" --json --timeout 10 --expect-exit 0 --provider-log "$log" \
  --file "$scenario" -- "$provider" >"$out" 2>"$work/agent.err"
status=$?

fail() {
  echo "FAIL: $*"
  failed=1
}

# expect WHAT FRAGMENT...: some line of the output holds every fragment.
expect() {
  what=$1
  shift
  lines=$(cat "$out")
  for fragment in "$@"; do
    lines=$(printf '%s\n' "$lines" | grep -F -- "$fragment")
  done
  [ -n "$lines" ] || fail "no $what (wanted a line with: $*)"
}

[ "$status" -eq 0 ] || fail "cpci-agent exited with status $status, not 0"
expect "registration of Example version 1" '"type":"register"' \
  '"groups":[{"name":"Example","version":"1"}]'
expect "event for the start" '"type":"event"' '"group":"Example"' \
  '"rows":[["requestStarted","1"]]'
expect "rows for request 1" '"type":"response"' '"id":"1"' \
  '"group":"Example"' '"rows":[["dataRequests","1"],["tasks","0"]]'
expect "result of task reset" '"type":"taskresult"' '"id":"2"' '"rc":0,' \
  '"outputs":[{"value":"data-request counter reset"'
expect "rows for request 3 after the reset" '"type":"response"' '"id":"3"' \
  '"rows":[["dataRequests","1"],["tasks","1"]]'
expect "failure result of an unknown task" '"type":"taskresult"' '"id":"4"' \
  '"rc":1,' '"outputs":[{"value":"unknown task"'
expect "provider exit with status 0" '"type":"exit"' '"status":0,'
expect "summary with every request answered" '"type":"summary"' '"ok":true' \
  '"answered":4'
[ ! -s "$log" ] || fail "the provider reported errors: $(cat "$log")"

if [ "$failed" -ne 0 ]; then
  echo "--- cpci-agent output:"
  cat "$out" "$work/agent.err"
  exit 1
fi
echo "example provider: all answers as expected"
