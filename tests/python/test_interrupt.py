"""Ctrl-C: a KeyboardInterrupt closes the connection at once, also while
the provider waits for the agent, and answers the request at hand."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
import unittest

from fakeagent import TIMEOUT, FakeAgent

PROVIDER = """
import sys, time
import cpci
provider = cpci.Provider()

@provider.data("G")
def data(request):
    if request.id == "slow":
        print("handling", flush=True)
        time.sleep(60)
    return [["x"]]

provider.run()
"""


class InterruptTest(unittest.TestCase):
    def setUp(self) -> None:
        self.agent = FakeAgent()
        self.addCleanup(self.agent.close)
        self.process = subprocess.Popen(
            [sys.executable, "-c", PROVIDER], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, CP_PORT=str(self.agent.port)))
        self.addCleanup(self.stop)
        self.agent.accept()
        self.agent.message()  # the registration
        # An answer shows that the provider runs its loop.
        self.assertEqual("dataResponse", self.agent.request("G", "1").tag)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate(timeout=TIMEOUT)

    def assertInterrupted(self) -> None:
        self.assertEqual(b"", self.agent.line(), "the connection stays open")
        _, stderr = self.process.communicate(timeout=TIMEOUT)
        self.assertEqual(-signal.SIGINT, self.process.returncode, stderr)
        self.assertIn("KeyboardInterrupt", stderr)

    def test_interrupt_while_waiting_closes_the_connection(self) -> None:
        time.sleep(0.3)  # into the wait for the next request
        self.process.send_signal(signal.SIGINT)
        self.assertInterrupted()

    def test_interrupt_in_a_handler_answers_and_closes(self) -> None:
        self.agent.send('<dataRequest id="slow"><attrGroup name="G"/>'
                        '</dataRequest>')
        assert self.process.stdout is not None
        self.assertEqual("handling\n", self.process.stdout.readline())
        self.process.send_signal(signal.SIGINT)
        answer = self.agent.message()
        self.assertEqual(("dataResponse", "slow", "1"),
                         (answer.tag, answer.get("id"),
                          answer.find(".//error").get("rc")))
        self.assertInterrupted()


if __name__ == "__main__":
    unittest.main()
