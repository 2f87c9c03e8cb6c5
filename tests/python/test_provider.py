"""The provider's life with the agent: what its handlers are told, what it
sends, how it fails, and that it frees every request record once."""

from __future__ import annotations

import contextlib
import ctypes
import io
import os
import subprocess
import sys
import threading
import time
import unittest
from typing import Any, Dict, List

import cpci
from cpci import _native
from fakeagent import TIMEOUT, FakeAgent, rows_of


class AgentTest(unittest.TestCase):
    """A provider with the group "G" on a fake agent; standard error is
    captured in self.stderr."""

    def setUp(self) -> None:
        self.agent = FakeAgent()
        self.addCleanup(self.agent.close)
        self.provider = cpci.Provider(port=self.agent.port)
        self.seen: List[Any] = []

        @self.provider.data("G")
        def data(request: cpci.Request) -> Any:
            self.seen.append(request)
            return [["row of", request.id]]

        self.stderr = io.StringIO()
        redirect = contextlib.redirect_stderr(self.stderr)
        redirect.__enter__()
        self.addCleanup(redirect.__exit__, None, None, None)

    def start(self) -> None:
        self.agent.start(self.provider)

    def start_answering(self) -> None:
        """Starts the provider and waits until it answers (registered)."""
        self.start()
        self.agent.request("G", "0")
        self.seen.clear()


class RequestTest(AgentTest):
    def test_handlers_hear_every_field_and_keep_their_copies(self) -> None:
        self.provider.started("G")(self.seen.append)
        self.provider.stopped("G")(self.seen.append)
        self.provider.task(lambda request: self.seen.append(request) or 0)
        self.start()
        items = ('<requestInfo name="N1" value="V1" op="=" logOp="AND"/>'
                 '<requestInfo name="N2" value="ü &amp; &lt;"/>')
        self.agent.send(f'<startRequestInfo requestStartedID="9" ag="G" '
                        f'subnode="s1">{items}</startRequestInfo>')
        response = self.agent.request(
            "G", "17", ' requestStartedID="9" subnode="s2"', items)
        self.assertEqual([["row of", "17"]], rows_of(response))
        self.agent.task("run it", "18", ' user="ann"')
        self.agent.send('<stopRequestInfo requestStartedID="9" ag="G" '
                        'shuttingDown="true"/>')
        self.assertEqual(0, self.agent.finish())
        # Read only now, when every record has been freed.
        filters = [cpci.Filter("N1", "V1", "=", "AND"),
                   cpci.Filter("N2", "ü & <", None, None)]
        expected = [
            dict(group="G", id=None, started_id="9", subnode="s1",
                 filters=filters, command=None, user=None,
                 shutting_down=False),
            dict(group="G", id="17", started_id="9", subnode="s2",
                 filters=filters, command=None, user=None,
                 shutting_down=False),
            dict(group=None, id="18", started_id=None, subnode=None,
                 filters=[], command="run it", user="ann",
                 shutting_down=False),
            dict(group="G", id=None, started_id="9", subnode=None,
                 filters=[], command=None, user=None, shutting_down=True),
        ]
        self.assertEqual(expected, [{name: getattr(request, name)
                                     for name in cpci.Request.__slots__}
                                    for request in self.seen])
        self.assertEqual(("V1", "ü & <", None),
                         tuple(self.seen[1].filter(name)
                               for name in ("N1", "N2", "N3")))

    def test_every_request_record_is_freed_exactly_once(self) -> None:
        library = _native.library()
        handed: List[int] = []
        freed: List[int] = []
        wait, free = library.cp_WaitForRequest, library.cp_FreeRequest

        def counting_wait(reference: Any) -> int:
            result = wait(reference)
            handed.append(ctypes.cast(reference._obj, ctypes.c_void_p).value)
            return result

        def counting_free(pointer: Any) -> None:
            freed.append(ctypes.cast(pointer, ctypes.c_void_p).value)
            free(pointer)

        library.cp_WaitForRequest = counting_wait  # type: ignore[assignment]
        library.cp_FreeRequest = counting_free  # type: ignore[assignment]
        self.addCleanup(setattr, library, "cp_WaitForRequest", wait)
        self.addCleanup(setattr, library, "cp_FreeRequest", free)

        def fail(request: cpci.Request) -> Any:
            raise RuntimeError("handler fault")
        self.provider.started("G")(fail)
        self.provider.task(fail)
        self.provider.response(fail)
        self.start()
        self.agent.send('<startRequestInfo requestStartedID="1" ag="G"/>')
        self.agent.request("G", "1")
        self.agent.task("t", "2")
        self.agent.send('<dataResponse><attrGroup name="X"/><in><a v="1"/>'
                        '</in></dataResponse>')
        self.agent.send('<stopRequestInfo requestStartedID="1" ag="G"/>')
        self.agent.request("G", "3")
        self.assertEqual(0, self.agent.finish())
        # Six requests and the shutdown; each record is freed before the
        # next wait, so the two lists match in order.
        self.assertEqual(7, len(handed))
        self.assertNotIn(None, handed)
        self.assertEqual(handed, freed)

    def test_task_results(self) -> None:
        outcome: Dict[str, Any] = {}

        @self.provider.task
        def task(request: cpci.Request) -> Any:
            result = outcome[request.command or ""]
            if isinstance(result, BaseException):
                raise result
            return result

        outcome.update({
            "code": 4,
            "lines": (0, ["one", 2, None]),
            "instances": (0, ["a", "b"], ["i1"]),
            "data error": cpci.DataError(5),
            "raise": ValueError("bad input"),
            "not a result": "yes",
            "bad line": (0, [object()]),
            "code too large": 2**31,
        })
        self.start()
        expected = {
            "code": ("4", []),
            "lines": ("0", [("one", None), ("2", None), ("", None)]),
            "instances": ("0", [("a", "i1"), ("b", None)]),
            "data error": ("5", []),
            "raise": ("500", [("ValueError: bad input", None)]),
            "not a result": ("500", [("TypeError: a task's result code is an "
                                    "int, not str", None)]),
            "bad line": ("500", [("TypeError: task output 0: a object is not a "
                                "value (str, bytes, int, float or None)",
                                None)]),
            "code too large": ("500", [("ValueError: a task's result code "
                                      "2147483648 does not fit 32 bits",
                                      None)]),
        }
        for number, (command, (rc, outputs)) in enumerate(expected.items()):
            with self.subTest(command):
                answer = self.agent.task(command, str(number))
                self.assertEqual(("taskResponse", str(number), rc),
                                 (answer.tag, answer.get("id"),
                                  answer.get("rc")))
                self.assertEqual(outputs, [(o.get("value"), o.get("inst"))
                                           for o in answer.iter("output")])
        self.assertIn("ValueError: bad input", self.stderr.getvalue())

    def test_a_task_without_handler_is_answered_with_the_error_code(
            self) -> None:
        self.start()
        answer = self.agent.task("anything", "5")
        self.assertEqual(str(cpci.HANDLER_ERROR), answer.get("rc"))

    def test_requests_of_the_provider_and_their_responses(self) -> None:
        responses: List[cpci.Response] = []
        self.provider.response(responses.append)
        self.start_answering()
        number = self.provider.request(
            "Other", subnode="s1",
            filters=[cpci.Filter("n", "v", "=", "AND"), cpci.Filter("m")])
        sent = self.agent.message()
        self.assertEqual(("dataRequest", str(number), "s1"),
                         (sent.tag, sent.get("id"), sent.get("subnode")))
        self.assertEqual("Other", sent.find("attrGroup").get("name"))
        self.assertEqual([{"name": "n", "value": "v", "op": "=",
                           "logicalOp": "AND"}, {"name": "m"}],
                         [item.attrib for item in sent.iter("requestInfo")])
        self.assertEqual(number + 1, self.provider.request("Other"))
        self.agent.message()
        self.agent.send('<dataResponse subnode="s1"><attrGroup name="Other"/>'
                        '<in><a v="x"/><a v="ü"/></in><in><a v="z"/></in>'
                        '</dataResponse>')
        self.agent.send('<dataResponse><attrGroup name="Other"/>'
                        '<error rc="4"/></dataResponse>')
        self.agent.finish()
        self.assertEqual([("Other", "s1", [["x", "ü"], ["z"]], 0),
                          ("Other", None, [], 4)],
                         [(r.group, r.subnode, r.rows, r.error)
                          for r in responses])

    def test_events(self) -> None:
        self.start_answering()
        self.provider.event("G", ["a", 1, None], subnode="s")
        event = self.agent.message()
        self.assertEqual(("pureEvent", "s"), (event.tag, event.get("subnode")))
        self.assertEqual("G", event.find("attrGroup").get("name"))
        self.assertEqual([["a", "1", ""]], rows_of(event))
        self.provider.event_error("G", 3)
        event = self.agent.message()
        self.assertEqual("3", event.find(".//error").get("rc"))
        with self.assertRaisesRegex(ValueError, "'H' is not registered"):
            self.provider.event("H", ["a"])
        with self.assertRaisesRegex(TypeError, "event value 0: a dict"):
            self.provider.event("G", [{}])
        with self.assertRaisesRegex(ValueError, "does not fit 32 bits"):
            self.provider.event_error("G", -2**31 - 1)

    def test_sending_while_not_running_raises_the_libraries_result(
            self) -> None:
        with self.assertRaises(cpci.Error) as raised:
            self.provider.event("G", ["a"])
        error = raised.exception
        self.assertEqual(("cp_SendSubnodeEventData", -4),
                         (error.function, error.result))
        self.assertEqual("called in the wrong connection state", error.meaning)
        self.assertIn("-4", str(error))
        with self.assertRaises(cpci.Error) as raised:
            self.provider.request("G")
        self.assertEqual(-4, raised.exception.result)

    def test_a_close_waits_for_the_sends_under_way(self) -> None:
        # The library frees what a send reads when it closes: run() must
        # not close while an event is in the library, and sends after the
        # close never reach it.
        library = _native.library()
        send, close = library.cp_SendSubnodeEventData, library.cp_CloseConnection
        inside, release = threading.Event(), threading.Event()
        order: List[str] = []

        def slow_send(*arguments: Any) -> int:
            inside.set()
            release.wait(TIMEOUT)
            result = send(*arguments)
            order.append(f"send {result}")
            return result

        def noted_close() -> int:
            order.append("close")
            return close()

        library.cp_SendSubnodeEventData = slow_send  # type: ignore
        library.cp_CloseConnection = noted_close  # type: ignore
        self.addCleanup(setattr, library, "cp_SendSubnodeEventData", send)
        self.addCleanup(setattr, library, "cp_CloseConnection", close)
        self.start_answering()
        sender = threading.Thread(target=self.provider.event, args=("G", ["x"]))
        sender.start()
        self.assertTrue(inside.wait(TIMEOUT))
        self.agent.send("<shutdown/>")
        time.sleep(0.2)  # room for a close that does not wait
        release.set()
        sender.join(TIMEOUT)
        self.assertEqual(0, self.agent.join())
        self.assertEqual(["send 0", "close"], order)
        for call in (lambda: self.provider.event("G", ["y"]),
                     lambda: self.provider.event_error("G", 1),
                     lambda: self.provider.request("G")):
            with self.assertRaises(cpci.Error) as raised:
                call()
            self.assertEqual(-4, raised.exception.result)
        self.assertEqual(["send 0", "close"], order)

    def test_stop_from_another_thread_ends_run(self) -> None:
        self.start_answering()
        threading.Thread(target=self.provider.stop).start()
        self.assertEqual(0, self.agent.join())
        self.assertEqual(b"", self.agent.line())

    def test_stop_lets_the_handler_under_way_answer(self) -> None:
        inside, release = threading.Event(), threading.Event()

        @self.provider.data("Slow")
        def slow(request: cpci.Request) -> Any:
            inside.set()
            release.wait(TIMEOUT)
            return [["done", request.id]]

        self.start_answering()
        self.agent.send('<dataRequest id="7"><attrGroup name="Slow"/>'
                        '</dataRequest>')
        self.assertTrue(inside.wait(TIMEOUT))
        self.provider.stop()
        release.set()
        self.assertEqual([["done", "7"]], rows_of(self.agent.message()))
        self.assertEqual(0, self.agent.join())
        self.assertEqual(b"", self.agent.line())

    def test_a_stop_before_run_ends_only_the_next_run(self) -> None:
        self.provider.stop()
        self.start()
        self.assertEqual(0, self.agent.join())
        self.assertEqual(b"", self.agent.line())
        self.agent.outcome.clear()
        self.start()
        self.assertEqual([["row of", "1"]],
                         rows_of(self.agent.request("G", "1")))
        self.assertEqual(0, self.agent.finish())

    def test_every_runs_only_while_connected(self) -> None:
        calls: List[int] = []
        refused: List[BaseException] = []

        @self.provider.every(0.01)
        def tick() -> None:
            calls.append(len(calls))
            try:
                self.provider.event("G", ["tick", calls[-1]])
            except cpci.Error as error:
                refused.append(error)

        self.start()
        self.assertEqual([[["tick", str(i)]] for i in range(3)],
                         [rows_of(self.agent.message()) for _ in range(3)])
        self.provider.stop()
        self.assertEqual(0, self.agent.join())
        after = len(calls)
        time.sleep(0.05)
        self.assertEqual(after, len(calls))
        self.assertEqual([], refused)

    def test_a_failing_every_function_is_reported_and_called_again(
            self) -> None:
        calls: List[int] = []

        def flaky() -> None:
            calls.append(1)
            if len(calls) <= 2:
                raise OSError("sensor gone")
            self.provider.event("G", ["back"])

        self.provider.every(0.01, flaky)
        self.start()
        self.assertEqual([["back"]], rows_of(self.agent.message()))
        self.provider.stop()
        self.agent.join()
        self.assertIn("OSError: sensor gone", self.stderr.getvalue())

    def test_only_one_provider_runs_at_a_time(self) -> None:
        self.start()
        other = cpci.Provider(port=self.agent.port)
        other.data("X")(lambda request: [])
        with self.assertRaisesRegex(RuntimeError, "running already"):
            other.run()
        # The first one is undisturbed.
        self.assertEqual([["row of", "1"]],
                         rows_of(self.agent.request("G", "1")))

    def test_failing_notice_and_response_handlers_leave_the_provider_running(
            self) -> None:
        def fail(request: Any) -> None:
            raise KeyError("lost")
        self.provider.started("G")(fail)
        self.provider.response(fail)
        self.start()
        self.agent.send('<startRequestInfo requestStartedID="1" ag="G"/>')
        self.agent.send('<dataResponse><attrGroup name="G"/></dataResponse>')
        self.assertEqual([["row of", "2"]],
                         rows_of(self.agent.request("G", "2")))
        self.assertEqual(2, self.stderr.getvalue().count("KeyError: 'lost'"))


class DeclarationTest(unittest.TestCase):
    def test_every_needs_a_positive_period(self) -> None:
        provider = cpci.Provider()
        for seconds in (0, -1, True, "5", float("nan"), 2e9):
            with self.subTest(seconds=seconds):
                with self.assertRaises(ValueError):
                    provider.every(seconds, lambda: None)  # type: ignore


    def test_a_group_is_declared_once(self) -> None:
        provider = cpci.Provider()
        provider.data("G")(lambda request: [])
        with self.assertRaisesRegex(ValueError, "already"):
            provider.data("G")

    def test_notice_handlers_need_a_data_group(self) -> None:
        provider = cpci.Provider(port=1)
        provider.started("Missing")(lambda request: None)
        with self.assertRaisesRegex(ValueError, "'Missing'"):
            provider.run()

    def test_no_port_raises_the_libraries_result_and_meaning(self) -> None:
        saved = os.environ.pop("CP_PORT", None)
        if saved is not None:
            self.addCleanup(os.environ.__setitem__, "CP_PORT", saved)
        provider = cpci.Provider()
        provider.data("G")(lambda request: [])
        with self.assertRaises(cpci.Error) as raised:
            provider.run()
        self.assertEqual(("cp_OpenConnectionWithProperties", -1),
                         (raised.exception.function, raised.exception.result))
        self.assertIn("CP_PORT", str(raised.exception))

    def test_errors_say_what_the_library_says(self) -> None:
        saved = os.environ.get("CP_PORT")
        self.addCleanup(os.environ.pop, "CP_PORT")
        if saved is not None:
            self.addCleanup(os.environ.__setitem__, "CP_PORT", saved)
        os.environ["CP_PORT"] = "abc"
        provider = cpci.Provider()
        provider.data("G")(lambda request: [])
        with self.assertRaises(cpci.Error) as raised:
            provider.run()
        said = _native.library().cp_ResultText(-1).decode()
        self.assertEqual(said, raised.exception.meaning)
        self.assertEqual(
            f"cp_OpenConnectionWithProperties failed with -1: {said}",
            str(raised.exception))
        self.assertEqual("unknown result", cpci.Error("cp_X", -3).meaning)

    def test_the_package_has_the_librarys_version(self) -> None:
        self.assertEqual(_native.library().cp_Version().decode(),
                         cpci.__version__)


class ConfigTest(unittest.TestCase):
    def test_config_reads_the_property_or_gives_none(self) -> None:
        os.environ["CPCI_TEST_PROPERTY"] = "value ü"
        self.addCleanup(os.environ.pop, "CPCI_TEST_PROPERTY")
        self.assertEqual("value ü", cpci.config("CPCI_TEST_PROPERTY"))
        self.assertIsNone(cpci.config("CPCI_TEST_PROPERTY_NOT_SET"))
        # Without subnode settings the plain property answers.
        self.assertEqual("value ü", cpci.config("CPCI_TEST_PROPERTY", "POOL",
                                                "db-west"))


class LibraryTest(unittest.TestCase):
    def load(self, library: str) -> subprocess.CompletedProcess:
        return subprocess.run(
            [sys.executable, "-c", "import cpci; cpci.config('X')"],
            env=dict(os.environ, CPCI_LIBRARY=library), capture_output=True,
            text=True, timeout=60)

    def test_a_missing_library_names_the_file_and_the_variable(self) -> None:
        done = self.load("/nonexistent/libcpci.so.1")
        self.assertNotEqual(0, done.returncode)
        self.assertIn("cpci.errors.Error: cannot load the cpci library "
                      "'/nonexistent/libcpci.so.1'", done.stderr)
        self.assertIn("set CPCI_LIBRARY to the library file", done.stderr)

    def test_another_library_is_refused(self) -> None:
        done = self.load("libc.so.6")
        self.assertIn("'libc.so.6' is not the cpci library", done.stderr)


if __name__ == "__main__":
    unittest.main()
