"""Ctrl-C and SIGTERM: a handler's exception (KeyboardInterrupt,
SystemExit) closes the connection at once, also while the provider waits
for the agent, and answers the request at hand; a SIGTERM handler that
calls stop() lets the request at hand finish. None of them leaves an error
record of a lost connection."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
from typing import Tuple

from fakeagent import TIMEOUT, FakeAgent, rows_of

PROVIDER = """
import os, signal, sys, time
import cpci
provider = cpci.Provider()

@provider.data("G")
def data(request):
    if request.id.startswith("slow"):
        print("handling", flush=True)
        time.sleep(60 if request.id == "slow" else 1)
    return [["x"]]

if os.environ["ON_SIGTERM"] == "exit":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
elif os.environ["ON_SIGTERM"] == "stop":
    signal.signal(signal.SIGTERM, lambda *_: provider.stop())
print("run returned", provider.run(), flush=True)
"""


class Interrupt(unittest.TestCase):
    """The provider above in a process of its own, answering; ON_SIGTERM
    says what its SIGTERM handler does (default: none)."""

    ON_SIGTERM = "default"

    def setUp(self) -> None:
        self.agent = FakeAgent()
        self.addCleanup(self.agent.close)
        trace = tempfile.NamedTemporaryFile(prefix="cpci-trace-")
        self.addCleanup(trace.close)
        self.trace = trace.name
        self.process = subprocess.Popen(
            [sys.executable, "-c", PROVIDER], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, CP_PORT=str(self.agent.port),
                     CP_TRACE_FILE=self.trace, ON_SIGTERM=self.ON_SIGTERM))
        self.addCleanup(self.stop)
        self.agent.accept()
        self.agent.message()  # the registration
        # An answer shows that the provider runs its loop.
        self.assertEqual("dataResponse", self.agent.request("G", "1").tag)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate(timeout=TIMEOUT)

    def assertEnded(self, status: int) -> Tuple[str, str]:
        """The provider closed its connection and ended with `status`,
        without an error record; returns its standard output and error."""
        self.assertEqual(b"", self.agent.line(), "the connection stays open")
        stdout, stderr = self.process.communicate(timeout=TIMEOUT)
        self.assertEqual(status, self.process.returncode, stderr)
        with open(self.trace) as records:
            self.assertNotIn(" error ", records.read())
        return stdout, stderr

    def signalInHandler(self, number: int, id: str) -> ET.Element:
        """Sends data request `id`, signals the provider while its handler
        runs and returns the answer."""
        self.agent.send(f'<dataRequest id="{id}"><attrGroup name="G"/>'
                        '</dataRequest>')
        assert self.process.stdout is not None
        self.assertEqual("handling\n", self.process.stdout.readline())
        self.process.send_signal(number)
        return self.agent.message()

    def assertAnsweredWithError(self, answer: ET.Element, id: str) -> None:
        error = answer.find(".//error")
        self.assertEqual(("dataResponse", id, "500"),
                         (answer.tag, answer.get("id"),
                          None if error is None else error.get("rc")))


class InterruptTest(Interrupt):
    def test_interrupt_while_waiting_closes_the_connection(self) -> None:
        time.sleep(0.3)  # into the wait for the next request
        self.process.send_signal(signal.SIGINT)
        _, stderr = self.assertEnded(-signal.SIGINT)
        self.assertIn("KeyboardInterrupt", stderr)

    def test_interrupt_in_a_handler_answers_and_closes(self) -> None:
        self.assertAnsweredWithError(
            self.signalInHandler(signal.SIGINT, "slow"), "slow")
        _, stderr = self.assertEnded(-signal.SIGINT)
        self.assertIn("KeyboardInterrupt", stderr)


class SystemExitTest(Interrupt):
    ON_SIGTERM = "exit"

    def test_sigterm_while_waiting_closes_the_connection_at_once(
            self) -> None:
        time.sleep(0.3)
        self.process.send_signal(signal.SIGTERM)
        self.assertEnded(3)

    def test_sigterm_in_a_handler_answers_and_closes(self) -> None:
        self.assertAnsweredWithError(
            self.signalInHandler(signal.SIGTERM, "slow"), "slow")
        self.assertEnded(3)


class StopTest(Interrupt):
    ON_SIGTERM = "stop"

    def test_sigterm_calling_stop_ends_the_wait_and_run_returns(
            self) -> None:
        time.sleep(0.3)
        self.process.send_signal(signal.SIGTERM)
        stdout, _ = self.assertEnded(0)
        self.assertEqual("run returned 0\n", stdout)

    def test_sigterm_calling_stop_lets_the_handler_finish(self) -> None:
        answer = self.signalInHandler(signal.SIGTERM, "slow-1s")
        self.assertEqual([["x"]], rows_of(answer))
        stdout, _ = self.assertEnded(0)
        self.assertEqual("run returned 0\n", stdout)


del Interrupt  # a base, not a test of its own

if __name__ == "__main__":
    unittest.main()
