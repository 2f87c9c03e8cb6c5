"""SIGINT and SIGTERM while the provider waits for the agent.

Python runs a signal's handler only when the C call under way returns, and
the library's wait for the next message returns only when a message comes.
While a Waker is active, a thread of its own hears those two signals
through the interpreter's wake-up descriptor and ends the wait with
cp_InterruptWait: the wait returns without reading another message, the
handler runs at once (raising KeyboardInterrupt, SystemExit, or calling
Provider.stop()), and run() answers what it took and closes.
"""

from __future__ import annotations

import os
import signal
import threading
from types import TracebackType
from typing import Callable, Optional, Set, Tuple, Type

_STOP = b"\0"  # no signal has number 0
_WATCHED = (signal.SIGINT, signal.SIGTERM)


def _handled() -> Set[int]:
    """The watched signals that have a Python handler."""
    return {int(number) for number in _WATCHED
            if callable(signal.getsignal(number))}


class Waker:
    """Calls `interrupt` on SIGINT or SIGTERM while active. Does nothing
    outside the main thread, when neither signal has a Python handler, or
    when another part of the program already uses the signal wake-up
    descriptor."""

    def __init__(self, interrupt: Callable[[], None]) -> None:
        self._interrupt = interrupt
        self._pipe: Optional[Tuple[int, int]] = None
        self._thread: Optional[threading.Thread] = None
        self._signals: Set[int] = set()

    def __enter__(self) -> "Waker":
        if threading.current_thread() is not threading.main_thread():
            return self
        self._signals = _handled()
        if not self._signals:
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
        self._thread = threading.Thread(target=self._watch, name="cpci-signal",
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
            if any(number in got for number in self._signals):
                self._interrupt()

    def __exit__(self, kind: Optional[Type[BaseException]],
                 value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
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
