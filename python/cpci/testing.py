"""A fake agent for unit tests of a provider, without cpci-agent.

    import cpci, cpci.testing

    def test_disk():
        with cpci.testing.Agent(provider) as agent:
            assert agent.request("Disk", mount="/") == [["/", "0.5"]]
            with pytest.raises(cpci.DataError):
                agent.request("Disk", mount="?")

Agent(provider) runs provider.run() on a thread against a loopback agent in
the same process (the provider's port is set to the agent's) and waits for
its registration; leaving the block shuts the provider down and waits for
run() to return. Every wait is bounded by `timeout` seconds, so a provider
that stays silent fails the test with AssertionError instead of hanging it.
"""

from __future__ import annotations

import socket
import threading
import time
import xml.etree.ElementTree as ET
from types import TracebackType
from typing import Any, Dict, List, NamedTuple, Optional, Tuple, Type
from xml.sax.saxutils import quoteattr

from .errors import DataError
from .provider import Provider


class Event(NamedTuple):
    """An event the provider sent: a row of `group` (`values`), or the
    error code `error` in its place."""

    group: str
    values: List[str]
    error: Optional[int] = None
    subnode: Optional[str] = None


def _rows(element: ET.Element) -> List[List[str]]:
    return [[value.get("v", "") for value in row.iter("a")]
            for row in element.iter("in")]


def _error(element: ET.Element) -> Optional[int]:
    error = element.find(".//error")
    return None if error is None else int(error.get("rc", "0"))


def _items(filters: Dict[str, Any]) -> str:
    return "".join(f"<requestInfo name={quoteattr(name)} "
                   f"value={quoteattr(str(value))} op=\"EQ\"/>"
                   for name, value in filters.items())


class Agent:
    """The agent for one run of `provider`; a context manager.

    Calls are made from one thread (the test's). The provider's messages
    are read on a thread of the agent's own, so events that the provider
    sends from other threads arrive at any time; events() gives those
    received so far.
    """

    def __init__(self, provider: Provider, timeout: float = 10.0) -> None:
        self._provider = provider
        self._timeout = timeout
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port: int = self._listener.getsockname()[1]
        self._connection: Optional[socket.socket] = None
        self._changed = threading.Condition()
        self._answers: Dict[Tuple[str, str], ET.Element] = {}
        self._events: List[Event] = []
        self._closed = False
        self._outcome: List[Any] = []
        self._runner: Optional[threading.Thread] = None
        self._reader: Optional[threading.Thread] = None
        self._last_id = 0
        self._last_start = 0
        self.registration: Optional[ET.Element] = None

    # ---- the provider's run ----

    def __enter__(self) -> "Agent":
        self._provider._port = self.port
        self._runner = threading.Thread(target=self._run, name="cpci-run",
                                        daemon=True)
        self._runner.start()
        # In short steps: a provider that ends without connecting fails
        # fast.
        self._listener.settimeout(0.05)
        deadline = time.monotonic() + self._timeout
        while self._connection is None and time.monotonic() < deadline:
            try:
                self._connection, _ = self._listener.accept()
            except socket.timeout:
                if not self._runner.is_alive():
                    break
        if self._connection is None:
            self._runner.join(self._timeout)
            self._listener.close()
            raise AssertionError(
                f"the provider did not connect: {self._outcome}")
        self._connection.settimeout(None)
        self._reader = threading.Thread(target=self._read, name="cpci-agent",
                                        daemon=True)
        self._reader.start()
        with self._changed:
            self._changed.wait_for(
                lambda: self.registration is not None or self._closed,
                self._timeout)
        if self.registration is None:
            self.__exit__(None, None, None)
            raise AssertionError(
                f"the provider did not register: {self._outcome}")
        return self

    def _run(self) -> None:
        try:
            self._outcome.append(self._provider.run())
        except BaseException as error:  # handed to shutdown()
            self._outcome.append(error)

    def shutdown(self) -> int:
        """Sends the agent's shutdown and returns what run() returned (or
        raises what it raised)."""
        self._send("<shutdown/>")
        return self._finish()

    def _finish(self) -> int:
        assert self._runner is not None
        self._runner.join(self._timeout)
        if self._runner.is_alive():
            raise AssertionError("the provider did not return from run()")
        outcome = self._outcome[0]
        if isinstance(outcome, BaseException):
            raise outcome
        return int(outcome)

    def __exit__(self, kind: Optional[Type[BaseException]],
                 value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        if self._connection is not None:
            if self._runner is not None and self._runner.is_alive():
                try:
                    self._send("<shutdown/>")
                except OSError:
                    pass
                self._runner.join(self._timeout)
            try:
                self._connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            if self._reader is not None:
                self._reader.join(self._timeout)
            self._connection.close()
            self._connection = None
        self._listener.close()

    # ---- requests and notifications ----

    def request(self, group: str, subnode: Optional[str] = None,
                **filters: Any) -> List[List[str]]:
        """Sends a data request for `group` with the filter items
        `filters` (name=value) and returns the rows of the answer, each a
        list of str (an absent value is ""). Raises DataError with the code
        when the provider answers with an error."""
        self._last_id += 1
        rid = str(self._last_id)
        node = "" if subnode is None else f" subnode={quoteattr(subnode)}"
        self._send(f"<dataRequest id=\"{rid}\"{node}><attrGroup "
                   f"name={quoteattr(group)}/>{_items(filters)}</dataRequest>")
        answer = self._await("dataResponse", rid)
        code = _error(answer)
        if code is not None:
            raise DataError(code)
        return _rows(answer)

    def task(self, command: str,
             user: Optional[str] = None) -> Tuple[int, List[str]]:
        """Sends a task request and returns its result code and output
        lines."""
        self._last_id += 1
        rid = str(self._last_id)
        who = "" if user is None else f" user={quoteattr(user)}"
        self._send(f"<taskRequest id=\"{rid}\"><task "
                   f"command={quoteattr(command)}{who}/></taskRequest>")
        answer = self._await("taskResponse", rid)
        return (int(answer.get("rc", "0")),
                [line.get("value", "") for line in answer.iter("output")])

    def started(self, group: str, **filters: Any) -> None:
        """The agent's notification that it starts requests for `group`,
        with filter items. It has no answer: a request() after it is
        handled after it."""
        self._last_start += 1
        self._send(f"<startRequestInfo requestStartedID=\"{self._last_start}\""
                   f" ag={quoteattr(group)}>{_items(filters)}"
                   "</startRequestInfo>")

    def stopped(self, group: str) -> None:
        """The agent's notification that it stops requests for `group`."""
        self._send(f"<stopRequestInfo requestStartedID=\"{self._last_start}\""
                   f" ag={quoteattr(group)}/>")

    def events(self) -> List[Event]:
        """The events received so far, in order."""
        with self._changed:
            return list(self._events)

    # ---- the wire ----

    def _send(self, text: str) -> None:
        assert self._connection is not None
        self._connection.sendall(text.encode("utf-8", "surrogateescape")
                                 + b"\n")

    def _await(self, tag: str, rid: str) -> ET.Element:
        key = (tag, rid)
        with self._changed:
            if not self._changed.wait_for(
                    lambda: key in self._answers or self._closed,
                    self._timeout) or key not in self._answers:
                raise AssertionError(f"no answer to request {rid}")
            return self._answers.pop(key)

    def _read(self) -> None:
        assert self._connection is not None
        pending = b""
        while True:
            try:
                got = self._connection.recv(65536)
            except OSError:
                got = b""
            if not got:
                break
            pending += got
            while b">\n" in pending:
                line, pending = pending.split(b">\n", 1)
                self._take(line + b">")
        with self._changed:
            self._closed = True
            self._changed.notify_all()

    def _take(self, line: bytes) -> None:
        try:
            element = ET.fromstring(line)
        except ET.ParseError:
            return
        with self._changed:
            if element.tag == "cpciRegister":
                self.registration = element
            elif element.tag in ("dataResponse", "taskResponse"):
                self._answers[(element.tag, element.get("id", ""))] = element
            elif element.tag == "pureEvent":
                group = element.find("attrGroup")
                rows = _rows(element)
                self._events.append(Event(
                    "" if group is None else group.get("name", ""),
                    rows[0] if rows else [], _error(element),
                    element.get("subnode")))
            self._changed.notify_all()
