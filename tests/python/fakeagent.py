"""A scripted agent for the tests of the Python package: it listens on the
loopback address, takes one provider's connection, sends the agent's
messages as text and reads the provider's messages as XML elements."""

from __future__ import annotations

import socket
import threading
import xml.etree.ElementTree as ET
from typing import Any, List, Optional

import cpci

TIMEOUT = 10.0


def rows_of(element: ET.Element) -> List[List[Optional[str]]]:
    """The rows of a dataResponse or pureEvent, as texts."""
    return [[value.get("v") for value in row.iter("a")]
            for row in element.iter("in")]


class FakeAgent:
    """One agent for one provider connection."""

    def __init__(self) -> None:
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port: int = self.listener.getsockname()[1]
        self.connection: Optional[socket.socket] = None
        self.pending = b""
        self.thread: Optional[threading.Thread] = None
        self.outcome: List[Any] = []

    # ---- a provider in this process ----

    def start(self, provider: cpci.Provider) -> ET.Element:
        """Runs `provider` (made with port=self.port) on a thread, takes its
        connection and returns its registration."""
        def run() -> None:
            try:
                self.outcome.append(provider.run())
            except BaseException as error:  # handed to finish()
                self.outcome.append(error)
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        self.accept()
        return self.message()

    def finish(self) -> Any:
        """Sends shutdown and returns what run() returned (or raised)."""
        self.send("<shutdown/>")
        return self.join()

    def join(self) -> Any:
        assert self.thread is not None
        self.thread.join(TIMEOUT)
        if self.thread.is_alive():
            raise AssertionError("the provider did not return from run()")
        return self.outcome[0]

    # ---- the wire ----

    def accept(self) -> None:
        self.listener.settimeout(TIMEOUT)
        self.connection, _ = self.listener.accept()
        self.connection.settimeout(TIMEOUT)

    def send(self, text: str) -> None:
        assert self.connection is not None
        self.connection.sendall(text.encode() + b"\n")

    def line(self) -> bytes:
        """The next message as it came, without its newline; b"" when the
        provider closed the connection."""
        assert self.connection is not None
        while b"\n" not in self.pending:
            got = self.connection.recv(65536)
            if not got:
                rest, self.pending = self.pending, b""
                return rest
            self.pending += got
        line, self.pending = self.pending.split(b"\n", 1)
        return line

    def message(self) -> ET.Element:
        line = self.line()
        if not line:
            raise AssertionError("the provider closed the connection")
        return ET.fromstring(line)

    def request(self, group: str, id: str, extra: str = "",
                items: str = "") -> ET.Element:
        """Sends a data request and returns the provider's answer."""
        self.send(f'<dataRequest id="{id}"{extra}><attrGroup name="{group}"/>'
                  f'{items}</dataRequest>')
        return self.message()

    def task(self, command: str, id: str, extra: str = "") -> ET.Element:
        """Sends a task request and returns the provider's answer."""
        self.send(f'<taskRequest id="{id}"><task command="{command}"{extra}/>'
                  "</taskRequest>")
        return self.message()

    def close(self) -> None:
        """Ends the provider if it still runs, and the connection."""
        if self.connection is not None:
            if self.thread is not None and self.thread.is_alive():
                try:
                    self.send("<shutdown/>")
                except OSError:
                    pass
                self.thread.join(TIMEOUT)
            self.connection.close()
        self.listener.close()
        if self.thread is not None:
            self.thread.join(TIMEOUT)
