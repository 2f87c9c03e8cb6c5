"""The example provider's own unit test, written with cpci.testing.Agent as
an author would write it."""

from __future__ import annotations

import os
import runpy
import unittest

import cpci
import cpci.testing

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples",
                       "provider.py")


def load_example() -> cpci.Provider:
    """A fresh copy of the example's module, counters at zero."""
    names = runpy.run_path(EXAMPLE, run_name="example_provider")
    provider: cpci.Provider = names["provider"]
    return provider


class ExampleTest(unittest.TestCase):
    def test_the_example_answers_as_described(self) -> None:
        with cpci.testing.Agent(load_example()) as agent:
            agent.started("Example")
            self.assertEqual([["dataRequests", "1"], ["tasks", "0"]],
                             agent.request("Example"))
            self.assertEqual([cpci.testing.Event(
                "Example", ["requestStarted", "1"])], agent.events())
            self.assertEqual((0, ["data-request counter reset"]),
                             agent.task("reset"))
            self.assertEqual([["dataRequests", "1"], ["tasks", "1"]],
                             agent.request("Example"))
            self.assertEqual((1, ["unknown task"]), agent.task("frobnicate"))
            self.assertEqual(0, agent.shutdown())


if __name__ == "__main__":
    unittest.main()
