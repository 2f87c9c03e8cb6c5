"""Ctrl-C while the provider waits for the agent.

The library retries its read when a signal interrupts it, so a
KeyboardInterrupt would wait for the agent's next message. While a Waker is
active, a SIGINT also shuts the reading side of the connection: the wait
returns (as a shutdown, which the library's trace records as the peer's),
the interrupt is raised, and run() closes the connection.
"""

from __future__ import annotations

import os
import signal
import socket
import stat
import threading
from types import TracebackType
from typing import Any, List, Optional, Set, Tuple, Type

_STOP = b"\0"  # no signal has number 0


def _descriptor_folder() -> Optional[str]:
    for folder in ("/proc/self/fd", "/dev/fd"):
        if os.path.isdir(folder):
            return folder
    return None


def _descriptors() -> List[int]:
    folder = _descriptor_folder()
    if folder is None:
        return []
    try:
        return [int(name) for name in os.listdir(folder)]
    except (OSError, ValueError):
        return []


def _peer(fd: int) -> Optional[Tuple[Any, ...]]:
    try:
        if not stat.S_ISSOCK(os.fstat(fd).st_mode):
            return None
        sock = socket.socket(fileno=fd)
    except OSError:
        return None
    try:
        return tuple(sock.getpeername())
    except OSError:
        return None
    finally:
        sock.detach()


def connections(port: Optional[int]) -> Set[int]:
    """The descriptors of sockets connected to 127.0.0.1:port."""
    if port is None:
        return set()
    return {fd for fd in _descriptors() if _peer(fd) == ("127.0.0.1", port)}


def connection(before: Set[int], port: Optional[int]) -> Optional[int]:
    """The descriptor of the library's connection to the agent on `port`:
    the one such connection that was not there `before`."""
    found = connections(port) - before
    return found.pop() if len(found) == 1 else None


class Waker:
    """Shuts the reading side of socket `fd` on SIGINT while active. Does
    nothing outside the main thread, when SIGINT does not raise
    KeyboardInterrupt, or when another part of the program already uses the
    signal wake-up descriptor."""

    def __init__(self, fd: Optional[int]) -> None:
        self._fd = fd
        self._pipe: Optional[Tuple[int, int]] = None
        self._thread: Optional[threading.Thread] = None
        self._lock = threading.Lock()
        self._active = False

    def __enter__(self) -> "Waker":
        if (self._fd is None
                or threading.current_thread() is not threading.main_thread()
                or signal.getsignal(signal.SIGINT)
                is not signal.default_int_handler):
            return self
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        try:
            earlier = signal.set_wakeup_fd(write_end,
                                           warn_on_full_buffer=False)
        except (ValueError, OSError):
            earlier = None
        if earlier != -1:
            if earlier is not None:
                signal.set_wakeup_fd(earlier)
            os.close(read_end)
            os.close(write_end)
            return self
        self._pipe = (read_end, write_end)
        self._active = True
        self._thread = threading.Thread(target=self._watch, name="cpci-sigint",
                                        daemon=True)
        self._thread.start()
        return self

    def _watch(self) -> None:
        assert self._pipe is not None
        while True:
            try:
                got = os.read(self._pipe[0], 64)
            except InterruptedError:
                continue
            if not got or _STOP in got:
                return
            if bytes([signal.SIGINT]) in got:
                self._wake()
                return

    def _wake(self) -> None:
        with self._lock:
            if not self._active or self._fd is None:
                return
            sock = socket.socket(fileno=self._fd)
            try:
                sock.shutdown(socket.SHUT_RD)
            except OSError:
                pass
            finally:
                sock.detach()

    def __exit__(self, kind: Optional[Type[BaseException]],
                 value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        # The descriptor is closed right after this: never touch it later.
        with self._lock:
            self._active = False
        if self._pipe is None:
            return
        signal.set_wakeup_fd(-1)
        try:
            os.write(self._pipe[1], _STOP)
        except OSError:
            pass
        if self._thread is not None:
            self._thread.join()
        os.close(self._pipe[0])
        os.close(self._pipe[1])
        self._pipe = None
