#!/usr/bin/env python3
"""example provider in Python: the same provider as provider.c.

It offers one attribute group, "Example", whose rows are pairs of a name and
a value: the provider's own counters of data requests and of tasks. When the
agent starts watching the group it sends one event; it understands one task,
"reset", which sets the data-request counter back to zero. It ends when the
agent says so, or at SIGTERM.

The agent tells the provider its port through CP_PORT. To try it without an
agent, let cpci-agent play one (from a checkout, after building):

  PYTHONPATH=python CPCI_LIBRARY=build/libcpci.so.1 \\
    build/tools/cpci-agent/cpci-agent -e 'started Example' \\
      -e 'request Example' -e 'task reset' -- examples/provider.py
"""

import signal
import sys
from typing import List, Tuple

import cpci

provider = cpci.Provider()
data_requests = 0
tasks = 0


@provider.data("Example", version=1)
def example(request: cpci.Request) -> List[Tuple[str, int]]:
    """Two rows: how many data requests and tasks came in so far."""
    global data_requests
    data_requests += 1
    return [("dataRequests", data_requests), ("tasks", tasks)]


@provider.task
def task(request: cpci.Request) -> Tuple[int, List[str]]:
    """Runs a task: its result code and one line of output."""
    global data_requests, tasks
    tasks += 1
    if request.command == "reset":
        data_requests = 0
        return 0, ["data-request counter reset"]
    return 1, ["unknown task"]


@provider.started("Example")
def started(request: cpci.Request) -> None:
    """Tells the agent, as an event of the group, that it started watching."""
    provider.event("Example", ["requestStarted", request.started_id or ""])


def main() -> int:
    # SIGTERM, as a service manager stops a provider, ends run() at once.
    signal.signal(signal.SIGTERM, lambda *_: provider.stop())
    try:
        # Returns when the agent shuts the provider down or goes away.
        return provider.run()
    except cpci.Error as error:
        # -1: CP_PORT is not set; -2: nothing listens on that port.
        print(f"example provider: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
