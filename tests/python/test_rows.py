"""Rows of a data response: how each kind of value crosses, and how a
handler's failures become error answers while the provider goes on."""

from __future__ import annotations

import contextlib
import enum
import io
import unittest
from typing import Any, Callable, List

import cpci
from fakeagent import FakeAgent, rows_of


class Code(enum.IntEnum):
    READY = 3


class Name(str):
    pass


class RowsTest(unittest.TestCase):
    def setUp(self) -> None:
        self.agent = FakeAgent()
        self.addCleanup(self.agent.close)
        self.provider = cpci.Provider(port=self.agent.port)
        self.answer: Callable[[cpci.Request], Any] = lambda request: []

        @self.provider.data("Rows", version=2)
        def rows(request: cpci.Request) -> Any:
            return self.answer(request)

        self.stderr = io.StringIO()
        redirect = contextlib.redirect_stderr(self.stderr)
        redirect.__enter__()
        self.addCleanup(redirect.__exit__, None, None, None)
        registration = self.agent.start(self.provider)
        group = registration.find(".//attrGroup")
        self.assertIsNotNone(group)
        assert group is not None
        self.assertEqual(("Rows", "2"), (group.get("name"), group.get("ver")))
        self.next_id = 0

    def ask(self, answer: Callable[[cpci.Request], Any]) -> Any:
        self.answer = answer
        self.next_id += 1
        return self.agent.request("Rows", str(self.next_id))

    def assertRows(self, expected: List[List[Any]], answer: Any) -> None:
        response = self.ask(lambda request: answer)
        self.assertEqual("dataResponse", response.tag)
        self.assertEqual(str(self.next_id), response.get("id"))
        self.assertIsNone(response.find(".//error"), self.stderr.getvalue())
        self.assertEqual(expected, rows_of(response))

    def assertError(self, code: int, answer: Callable[[cpci.Request], Any],
                    *stderr: str) -> None:
        response = self.ask(answer)
        error = response.find(".//error")
        self.assertIsNotNone(error, "answered with rows, not an error")
        assert error is not None
        self.assertEqual(str(code), error.get("rc"))
        self.assertEqual([], rows_of(response))
        for text in stderr:
            self.assertIn(text, self.stderr.getvalue())
        # The provider goes on answering.
        self.assertRows([["still", "here"]], [["still", "here"]])

    def test_each_kind_of_value_crosses_as_its_text(self) -> None:
        cases = [
            ("str", ["plain", "été ∑ 漢字", "<&>\"'\n"],
             ["plain", "été ∑ 漢字", "<&>\"'\n"]),
            ("bytes", [b"raw", b""], ["raw", ""]),
            ("int", [0, -17, 2**70], ["0", "-17", str(2**70)]),
            ("float", [2.5, 1e100, -0.0, float("nan")],
             ["2.5", "1e+100", "-0.0", "nan"]),
            ("None is absent", ["a", None, "c"], ["a", "", "c"]),
            ("subclasses as str() gives them", [Code.READY, Name("n")],
             [str(Code.READY), "n"]),
            ("empty row", [], []),
        ]
        for name, row, texts in cases:
            with self.subTest(name):
                self.assertRows([texts], [row])

    def test_rows_are_any_iterable_of_iterables(self) -> None:
        row = ["a", 1]
        cases = [
            ("list of lists", [row, row]),
            ("tuple of tuples", (tuple(row), tuple(row))),
            ("generator of generators", ((v for v in row) for _ in range(2))),
        ]
        for name, rows in cases:
            with self.subTest(name):
                self.assertRows([["a", "1"], ["a", "1"]], rows)
        with self.subTest("no rows"):
            self.assertRows([], [])

    def test_rows_of_str_and_mixed_rows_in_one_response(self) -> None:
        # Rows of str only take a quicker path than the rest; a response
        # that changes from one kind to the other keeps every row.
        rows = [["a", "b"], ["c", 4], ["e", "f"], ("g", None), ["i", "j", "k"]]
        self.assertRows([["a", "b"], ["c", "4"], ["e", "f"], ["g", ""],
                         ["i", "j", "k"]], rows)

    def test_many_rows_of_str_go_whole_and_in_order(self) -> None:
        # Rows of str of one width go to the library as one block of text;
        # ASCII or not, each value must come out where it went in.
        for name, extra in (("ascii", "x"), ("not ascii", "é漢")):
            with self.subTest(name):
                rows = [[f"r{i}", extra * (i % 4), f"<{i}&>"]
                        for i in range(300)]
                self.assertRows(rows, rows)
        with self.subTest("ints and floats among them"):
            rows = [[i, i / 4, f"s{i}", -2**70] for i in range(200)]
            self.assertRows([[str(i), repr(i / 4), f"s{i}", str(-2**70)]
                             for i in range(200)], rows)
        with self.subTest("a bool among them"):
            self.assertError(cpci.HANDLER_ERROR,
                             lambda request: [[1, 2.5], [True, 2.5]],
                             "row 1, column 0")
        with self.subTest("a NUL in the block"):
            self.assertError(cpci.HANDLER_ERROR,
                             lambda request: [["a", "b"], ["c", "d\0e"]],
                             "row 1, column 1")

    def test_text_that_is_not_utf8_crosses_as_it_stands(self) -> None:
        self.answer = lambda request: [[b"\xff\xfe", "\udcff"]]
        self.next_id += 1
        self.agent.send(f'<dataRequest id="{self.next_id}">'
                        '<attrGroup name="Rows"/></dataRequest>')
        line = self.agent.line()
        self.assertIn(b'<a v="\xff\xfe"/><a v="\xff"/>', line)

    def test_a_value_of_another_type_is_refused_naming_row_and_column(
            self) -> None:
        cases = [
            ("list", [["a"], ["b", "c", ["x"]]], "row 1, column 2: a list"),
            ("dict in first row", [[{}]], "row 0, column 0: a dict"),
            ("object after quick rows", [["a"], ["b"], ["c", object()]],
             "row 2, column 1: a object"),
            ("bytearray", [[bytearray(b"x")]], "row 0, column 0: a bytearray"),
            ("row that is a str", [["a"], "bc"], "row 1: a str is not a "
             "sequence"),
            ("row that is bytes", [b"ab"], "row 0: a bytes is not a sequence"),
            ("NUL in a str", [["a", "b\0c"]], "row 0, column 1: the value "
             "holds a NUL"),
            ("NUL in bytes", [["a", 1], [b"\0"]], "row 1, column 0: the value "
             "holds a NUL"),
            ("None for rows", None, "returned None, not rows"),
            # Would go out as "True", or in no fixed column order.
            ("bool", [["a", "b"], ["c", True]], "row 1, column 1: a bool is "
             "not a value"),
            ("bool among other values", [[1, False]], "row 0, column 1: a bool"),
            ("dict for a row", [{"a": 1}], "row 0: a dict is not a sequence"),
            ("set for a row", [["a"], {"b", "c"}], "row 1: a set is not a "
             "sequence"),
            ("dict keys for a row", [dict.fromkeys("ab").keys()],
             "row 0: a dict_keys is not a sequence"),
            ("dict for the rows", {"a": ["b"]}, "a dict is not a sequence of "
             "rows"),
        ]
        for name, rows, message in cases:
            with self.subTest(name):
                self.assertError(cpci.HANDLER_ERROR, lambda request: rows,
                                 message, "Traceback")
        # The report shows the refusal, not how the quick path handed over.
        self.assertNotIn("During handling of the above exception",
                         self.stderr.getvalue())
        self.assertNotIn("_Slow", self.stderr.getvalue())

    def test_data_error_answers_with_its_code(self) -> None:
        def fail(request: cpci.Request) -> Any:
            raise cpci.DataError(7)
        self.assertError(7, fail)
        self.assertNotIn("Traceback", self.stderr.getvalue())

    def test_rows_given_before_a_data_error_are_not_sent(self) -> None:
        def rows(request: cpci.Request) -> Any:
            yield ["sent?"]
            raise cpci.DataError(-3)
        self.assertError(-3, rows)

    def test_another_exception_answers_with_the_handler_error_code(
            self) -> None:
        def fail(request: cpci.Request) -> Any:
            raise RuntimeError("disk on fire")
        # The same code as the C++ interface's, and not 1, which providers
        # use for answers of their own.
        self.assertEqual(500, cpci.HANDLER_ERROR)
        self.assertError(500, fail, "Traceback", "RuntimeError: disk on fire",
                         "request 1")

    def test_run_returns_0_after_shutdown(self) -> None:
        self.assertEqual(0, self.agent.finish())

    def test_run_returns_0_when_the_agent_closes_the_connection(self) -> None:
        assert self.agent.connection is not None
        self.agent.connection.close()
        self.assertEqual(0, self.agent.join())


if __name__ == "__main__":
    unittest.main()
