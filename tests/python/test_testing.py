"""cpci.testing.Agent: a provider's handlers tested in-process, as an
author would test them."""

from __future__ import annotations

import time
import unittest
from typing import Any, List

import cpci
import cpci.testing


def disk_provider() -> cpci.Provider:
    """A disk provider in miniature: a row per mount point the filter
    names, error 3 for an unknown one."""
    provider = cpci.Provider()

    @provider.data("Disk")
    def disk(request: cpci.Request) -> Any:
        mount = request.filter("mount")
        if mount is None:
            return [["/", 0.5], ["/home", request.subnode]]
        if mount == "?":
            raise cpci.DataError(3)
        return [[mount, 'a "quoted" <value> & more\nlines']]

    return provider


class AgentTest(unittest.TestCase):
    def test_requests_return_rows_or_raise_the_error_code(self) -> None:
        with cpci.testing.Agent(disk_provider()) as agent:
            self.assertEqual([["/", "0.5"], ["/home", "node1"]],
                             agent.request("Disk", "node1"))
            self.assertEqual([["/var", 'a "quoted" <value> & more\nlines']],
                             agent.request("Disk", mount="/var"))
            with self.assertRaises(cpci.DataError) as raised:
                agent.request("Disk", mount="?")
            self.assertEqual(3, raised.exception.code)
            self.assertEqual(0, agent.shutdown())

    def test_tasks_notifications_and_events(self) -> None:
        provider = disk_provider()
        heard: List[str] = []

        @provider.task
        def task(request: cpci.Request) -> Any:
            return 7, [f"ran {request.command}", f"for {request.user}"]

        @provider.started("Disk")
        def started(request: cpci.Request) -> None:
            heard.append(f"started {request.filter('mount')}")
            provider.event("Disk", ["started", request.started_id])

        @provider.stopped("Disk")
        def stopped(request: cpci.Request) -> None:
            heard.append(f"stopped {request.group}")
            provider.event_error("Disk", 9, subnode="node2")

        with cpci.testing.Agent(provider) as agent:
            self.assertEqual((7, ["ran df", "for ann"]),
                             agent.task("df", user="ann"))
            agent.started("Disk", mount="/")
            agent.stopped("Disk")
            agent.request("Disk")  # handled after the notifications
            self.assertEqual(
                [cpci.testing.Event("Disk", ["started", "1"]),
                 cpci.testing.Event("Disk", [], 9, "node2")],
                agent.events())
        self.assertEqual(["started /", "stopped Disk"], heard)

    def test_events_from_every_arrive_while_the_test_waits(self) -> None:
        provider = disk_provider()
        ticks: List[int] = []

        @provider.every(0.01)
        def tick() -> None:
            ticks.append(len(ticks))
            provider.event("Disk", ["tick", ticks[-1]])

        with cpci.testing.Agent(provider) as agent:
            deadline = time.monotonic() + 10
            while len(agent.events()) < 3 and time.monotonic() < deadline:
                time.sleep(0.005)
            self.assertEqual([["tick", str(i)] for i in range(3)],
                             [event.values for event in agent.events()[:3]])

    def test_an_unanswered_request_fails_instead_of_hanging(self) -> None:
        provider = disk_provider()
        with cpci.testing.Agent(provider, timeout=0.3) as agent:
            with self.assertRaisesRegex(AssertionError, "no answer"):
                agent.request("Other")  # not a group of the provider

    def test_a_provider_that_cannot_run_fails_the_agent(self) -> None:
        with cpci.testing.Agent(disk_provider()) as first:
            with self.assertRaisesRegex(AssertionError, "running already"):
                with cpci.testing.Agent(disk_provider(), timeout=1):
                    pass
            self.assertEqual([["/x", 'a "quoted" <value> & more\nlines']],
                             first.request("Disk", mount="/x"))


if __name__ == "__main__":
    unittest.main()
