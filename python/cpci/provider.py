"""Provider: registers attribute groups and answers the agent's requests."""

from __future__ import annotations

import ctypes
import sys
import threading
import time
import traceback
from ctypes import byref, c_char, c_char_p
from typing import (Any, Callable, Dict, Iterable, List, Optional, Tuple,
                    TypeVar, Union)

from . import _interrupt, _native, _values
from ._values import Value
from .errors import DataError, Error
from .messages import Filter, Request, Response

HANDLER_ERROR = 500
"""The error code that answers a request whose handler raised anything but
DataError, returned something that is not rows (or a task result), or whose
rows the library refused; the C++ interface answers with the same code."""

Rows = Iterable[Iterable[Value]]
TaskResult = Union[int, Tuple[int, Iterable[Value]],
                   Tuple[int, Iterable[Value], Iterable[Value]]]
DataHandler = TypeVar("DataHandler", bound=Callable[[Request], Rows])
TaskHandler = TypeVar("TaskHandler", bound=Callable[[Request], TaskResult])
NoticeHandler = TypeVar("NoticeHandler", bound=Callable[[Request], Any])
ResponseHandler = TypeVar("ResponseHandler", bound=Callable[[Response], Any])

# The library has one connection per process: run() holds this meanwhile.
_connection = threading.Lock()


def _text(raw: Optional[bytes]) -> Optional[str]:
    return None if raw is None else raw.decode("utf-8", "surrogateescape")


def _encode(text: Optional[str]) -> Optional[bytes]:
    return None if text is None else text.encode("utf-8", "surrogateescape")


def _filters(item: Any) -> List[Filter]:
    """Copies of the filter items that start at `item`."""
    found = []
    while item:
        entry = item.contents
        found.append(Filter(_text(entry.name) or "", _text(entry.value),
                            _text(entry.op), _text(entry.logOp)))
        item = entry.next
    return found


def _report(what: str) -> None:
    print(f"cpci: {what}", file=sys.stderr, flush=True)


def _check(function: str, result: int) -> None:
    if result != 0:
        raise Error(function, result)


def _code(value: Any, what: str) -> int:
    """`value` as a C int, or a TypeError or ValueError naming `what`."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{what} is an int, not {type(value).__name__}")
    if not -2**31 <= value < 2**31:
        raise ValueError(f"{what} {value} does not fit 32 bits")
    return value


class _Link:
    """Whether calls from other threads (events, requests) may use the
    connection, and how many of them are in the library: run() opens and
    closes the connection only while none is."""

    def __init__(self) -> None:
        self._changed = threading.Condition()
        self._open = False
        self._users = 0

    def enter(self) -> bool:
        """True, and counted until leave(), while the connection is open."""
        with self._changed:
            if not self._open:
                return False
            self._users += 1
            return True

    def leave(self) -> None:
        with self._changed:
            self._users -= 1
            if self._users == 0:
                self._changed.notify_all()

    def register(self, complete: Callable[[], int]) -> int:
        """Runs `complete` (the registration) with no call under way and
        opens the link when it succeeds, so that once the agent knows the
        groups, their events go through."""
        with self._changed:
            result = complete()
            self._open = result == 0
            return result

    def close(self) -> None:
        """Closes the link and waits for the calls under way."""
        with self._changed:
            self._open = False
            self._changed.wait_for(lambda: self._users == 0)


class _Group:
    """A registered attribute group and the handle the library hands back in
    its requests: the address of a byte that lives as long as the group."""

    def __init__(self, name: str, version: int,
                 data: Callable[[Request], Rows]) -> None:
        self.name = name
        self.encoded = name.encode("utf-8", "surrogateescape")
        self.version = version
        self.data = data
        self.started: Optional[Callable[[Request], Any]] = None
        self.stopped: Optional[Callable[[Request], Any]] = None
        self._anchor = c_char()
        self.handle = ctypes.addressof(self._anchor)


class Provider:
    """A data provider: declare its groups and handlers, then run() it.

    Handlers run one at a time on the thread that called run(). event(),
    event_error() and request() may be called from any thread: from the
    registration until run() closes the connection they reach the agent,
    before and after that they raise cpci.Error with -4. stop() ends run()
    from any thread or a signal handler. `port` overrides the CP_PORT
    environment variable.
    """

    def __init__(self, port: Optional[int] = None) -> None:
        self._port = port
        self._groups: Dict[str, _Group] = {}
        self._by_handle: Dict[int, _Group] = {}
        self._task: Optional[Callable[[Request], TaskResult]] = None
        self._response: Optional[Callable[[Response], Any]] = None
        self._started: Dict[str, Callable[[Request], Any]] = {}
        self._stopped: Dict[str, Callable[[Request], Any]] = {}
        self._periodic: List[Tuple[float, Callable[[], Any]]] = []
        self._link = _Link()
        self._stopping = False
        self._answered = False

    # ---- declaring ----

    def data(self, name: str, version: int = 1
             ) -> Callable[[DataHandler], DataHandler]:
        """Decorator: registers group `name` at `version`. The function
        answers its data requests with rows: an iterable of rows, each an
        iterable of values (str, bytes, int, float, or None when absent)."""
        if name in self._groups:
            raise ValueError(f"group {name!r} already has a data handler")

        def register(handler: DataHandler) -> DataHandler:
            group = _Group(name, version, handler)
            self._groups[name] = group
            self._by_handle[group.handle] = group
            return handler
        return register

    def task(self, handler: TaskHandler) -> TaskHandler:
        """Decorator: the function runs task requests (request.command,
        request.user) and returns the result code, or (code, output lines),
        or (code, output lines, instances of those lines)."""
        self._task = handler
        return handler

    def started(self, name: str) -> Callable[[NoticeHandler], NoticeHandler]:
        """Decorator: the function hears that the agent started requests for
        group `name` (request.started_id, request.filters)."""
        def register(handler: NoticeHandler) -> NoticeHandler:
            self._started[name] = handler
            return handler
        return register

    def stopped(self, name: str) -> Callable[[NoticeHandler], NoticeHandler]:
        """Decorator: the function hears that the agent stopped requests for
        group `name` (request.shutting_down)."""
        def register(handler: NoticeHandler) -> NoticeHandler:
            self._stopped[name] = handler
            return handler
        return register

    def response(self, handler: ResponseHandler) -> ResponseHandler:
        """Decorator: the function receives the agent's answers (Response)
        to request()."""
        self._response = handler
        return handler

    def every(self, seconds: float,
              function: Optional[Callable[[], Any]] = None) -> Any:
        """Calls `function` every `seconds` on a thread of its own while
        run() is connected: first `seconds` after the registration, then at
        that rate (a call that overruns delays the next). The thread ends
        before run() closes the connection, so the function may send
        events. An exception it raises is reported on standard error. Also
        a decorator: @provider.every(5)."""
        if (not isinstance(seconds, (int, float)) or isinstance(seconds, bool)
                or not 0 < seconds <= 1e9):
            raise ValueError(f"every() needs 0 < seconds <= 1e9, not "
                             f"{seconds!r}")

        def register(work: Callable[[], Any]) -> Callable[[], Any]:
            self._periodic.append((float(seconds), work))
            return work
        if function is None:
            return register
        register(function)
        return function

    # ---- sending ----

    def _send(self, function: str, call: Callable[[_native.Library], int]
              ) -> int:
        """The result of `call` with the library, made only while the
        connection is open (else -4) and never alongside its close."""
        if not self._link.enter():
            raise Error(function, -4)
        try:
            return call(_native.library())
        finally:
            self._link.leave()

    def _handle(self, group: str) -> int:
        try:
            return self._groups[group].handle
        except KeyError:
            raise ValueError(f"group {group!r} is not registered: declare it "
                             "with @provider.data") from None

    def event(self, group: str, values: Iterable[Value],
              subnode: Optional[str] = None) -> None:
        """Sends one row of `group` as an event. Raises cpci.Error when the
        library refuses it (e.g. -4 while run() is not running)."""
        handle = self._handle(group)
        items = _values.texts(values, "event value")
        row = _values.array(items)
        result = self._send("cp_SendSubnodeEventData",
                            lambda library: library.cp_SendSubnodeEventData(
                                row, len(items), handle, _encode(subnode)))
        _check("cp_SendSubnodeEventData", result)

    def event_error(self, group: str, code: int,
                    subnode: Optional[str] = None) -> None:
        """Sends the error `code` as an event of `group`."""
        handle = self._handle(group)
        number = _code(code, "an error code")
        result = self._send("cp_SendSubnodeEventError",
                            lambda library: library.cp_SendSubnodeEventError(
                                number, handle, _encode(subnode)))
        _check("cp_SendSubnodeEventError", result)

    def request(self, group: str, subnode: Optional[str] = None,
                filters: Iterable[Filter] = ()) -> int:
        """Asks the agent for the data of `group` (registered or not) and
        returns the request number. The answer goes to the @response
        handler, with the filter items `filters`."""
        items = [Filter(*item) for item in filters]
        nodes = (_native.RequestInfo * len(items))()
        for index, item in enumerate(items):
            node = nodes[index]
            node.name = _encode(item.name)
            node.value = _encode(item.value)
            node.op = _encode(item.op)
            node.logOp = _encode(item.logical_op)
            if index + 1 < len(items):
                node.next = ctypes.pointer(nodes[index + 1])
        head = ctypes.pointer(nodes[0]) if items else None
        number = self._send(
            "cp_SendSubnodeRequestWithFilter",
            lambda library: library.cp_SendSubnodeRequestWithFilter(
                _encode(group) or b"", _encode(subnode), head))
        # Request numbers skip -10 to -1, which are failures.
        if -10 <= number <= -1:
            raise Error("cp_SendSubnodeRequestWithFilter", number)
        return number

    # ---- running ----

    def stop(self) -> None:
        """Ends run() early, as a shutdown of the agent would: run() takes
        no further request, lets the handler under way finish and answers
        it, stops the every() functions, closes the connection and returns
        0. Safe from any thread and from a signal handler, e.g.
        signal.signal(signal.SIGTERM, lambda *_: provider.stop()). A stop()
        while no run() runs ends the next run() once it has connected."""
        self._stopping = True
        library = _native.loaded()
        if library is not None:
            library.cp_InterruptWait()

    def run(self) -> int:
        """Opens the connection (the agent's port comes from CP_PORT),
        registers the groups, answers requests until the agent shuts the
        provider down or closes the connection, or stop() is called, closes
        it and returns 0.

        Raises cpci.Error when opening, registering or waiting fails. A
        failed answer is reported on standard error and the provider goes on:
        a lost agent shows as the next shutdown. SIGINT or SIGTERM while it
        waits for the agent, when they have a Python handler, run that
        handler at once: an exception it raises (KeyboardInterrupt,
        SystemExit) answers the request at hand with HANDLER_ERROR, closes
        the connection and propagates; a handler that returns ends run() as
        stop() does.
        """
        for name in list(self._started) + list(self._stopped):
            if name not in self._groups:
                raise ValueError(f"group {name!r} has a started or stopped "
                                 "handler but no data handler")
        for name, group in self._groups.items():
            group.started = self._started.get(name)
            group.stopped = self._stopped.get(name)
        library = _native.library()
        if not _connection.acquire(blocking=False):
            raise RuntimeError("a provider is running already: the library "
                               "has one connection per process")
        try:
            try:
                library.cp_setPort(-1 if self._port is None else self._port)
                # Interruptible, so that stop() and the signals end a wait
                # under way.
                properties = (c_char_p * 1)(b"CP_INTERRUPTIBLE=1")
                _check("cp_OpenConnectionWithProperties",
                       library.cp_OpenConnectionWithProperties(properties, 1))
                for group in self._groups.values():
                    _check("cp_RegisterAttrGroup",
                           library.cp_RegisterAttrGroup(
                               group.encoded, group.version, group.handle))
                with _interrupt.Waker(library.cp_InterruptWait):
                    _check("cp_RegistrationComplete", self._link.register(
                        library.cp_RegistrationComplete))
                    with _Ticker(self._periodic):
                        self._serve(library)
            finally:
                self._link.close()
                library.cp_CloseConnection()
        finally:
            # A stop() that came before the close was for this run.
            self._stopping = False
            _connection.release()
        return 0

    def _serve(self, library: _native.Library) -> None:
        wait = library.cp_WaitForRequest
        free = library.cp_FreeRequest
        by_handle = self._by_handle
        while not self._stopping:
            kind: Optional[int] = None
            rid: Optional[bytes] = None
            self._answered = False
            try:
                # Everything the handlers see is copied out of the record,
                # which is freed before any handler runs.
                pointer = _native.RequestPointer()
                try:
                    _check("cp_WaitForRequest", wait(byref(pointer)))
                    record = pointer.contents
                    kind = record.type
                    if kind == _native.CP_COLLECTDATA:
                        group = by_handle.get(record.attrGroupHandle or 0)
                        rid = record.requestId
                        request = Request(
                            group.name if group else None, _text(rid),
                            _text(record.requestStartedID),
                            _text(record.subnode),
                            _filters(record.requestInfoHead))
                    elif kind == _native.CP_TASKREQUEST:
                        rid = record.requestId
                        request = Request(
                            None, _text(rid), None, _text(record.subnode),
                            _filters(record.requestInfoHead),
                            _text(record.taskCommand),
                            _text(record.taskRequestUser))
                    elif kind in (_native.CP_REQUESTSTARTED,
                                  _native.CP_REQUESTSTOPPED):
                        group = by_handle.get(record.attrGroupHandle or 0)
                        request = Request(
                            group.name if group else None, None,
                            _text(record.requestStartedID),
                            _text(record.subnode),
                            _filters(record.requestInfoHead),
                            shutting_down=bool(record.shuttingDown))
                    elif kind == _native.CP_DATARESPONSE:
                        response = self._copy_response(record)
                finally:
                    free(pointer)
                if kind == _native.CP_SHUTDOWN:
                    return
                if kind == _native.CP_COLLECTDATA:
                    assert rid is not None
                    self._answer_data(library, group, request, rid)
                elif kind == _native.CP_TASKREQUEST:
                    assert rid is not None
                    self._answer_task(library, request, rid)
                elif kind == _native.CP_REQUESTSTARTED:
                    if group is not None and group.started is not None:
                        self._call(group.started, request, "started handler")
                elif kind == _native.CP_REQUESTSTOPPED:
                    if group is not None and group.stopped is not None:
                        self._call(group.stopped, request, "stopped handler")
                elif kind == _native.CP_DATARESPONSE:
                    if self._response is not None:
                        self._call(self._response, response,
                                   "response handler")
            except BaseException:
                # KeyboardInterrupt, SystemExit and the like may strike
                # anywhere between the wait and the answer: the request
                # taken is answered all the same.
                if rid is not None and not self._answered:
                    if kind == _native.CP_COLLECTDATA:
                        library.cp_SendError(HANDLER_ERROR, rid)
                    else:
                        library.cp_SendTaskRCWithOutput(
                            HANDLER_ERROR, rid, None, 0, None, 0)
                raise

    @staticmethod
    def _copy_response(record: Any) -> Response:
        rows: List[List[Optional[str]]] = []
        row = record.responseRows
        while row:
            entry = row.contents
            values = entry.values
            rows.append([_text(values[i]) for i in range(entry.valueCount)])
            row = entry.next
        return Response(_text(record.responseAttrGroup), _text(record.subnode),
                        rows, record.errorRc, _filters(record.requestInfoHead))

    @staticmethod
    def _call(handler: Callable[[Any], Any], argument: Any, what: str) -> None:
        try:
            handler(argument)
        except Exception:
            _report(f"{what} failed:")
            traceback.print_exc()

    def _answer_data(self, library: _native.Library,
                     group: Optional[_Group], request: Request,
                     rid: bytes) -> None:
        code = HANDLER_ERROR
        try:
            if group is None:
                raise LookupError("data request for a group without handler")
            rows = group.data(request)
            if rows is None:
                raise TypeError(f"the data handler of {group.name!r} returned "
                                "None, not rows")
            added, result = _values.add_rows(rows,
                                             library.cp_SetAttributeRows, rid)
            if result != 0:
                _report(f"request {request.id}: rows from {added} on refused: "
                        f"{Error('cp_SetAttributeRows', result)}")
            else:
                result = library.cp_SendData(rid)
                self._answered = True
                if result != 0:
                    _report(f"request {request.id}: "
                            f"{Error('cp_SendData', result)}")
                return
        except DataError as error:
            code = error.code
        except Exception:
            _report(f"request {request.id} of {request.group!r} failed:")
            traceback.print_exc()
        result = library.cp_SendError(code, rid)
        self._answered = True
        if result != 0:
            _report(f"request {request.id}: {Error('cp_SendError', result)}")

    def _answer_task(self, library: _native.Library, request: Request,
                     rid: bytes) -> None:
        code = HANDLER_ERROR
        outputs: List[Optional[bytes]] = []
        instances: List[Optional[bytes]] = []
        try:
            if self._task is None:
                raise LookupError("no task handler")
            result = self._task(request)
            if isinstance(result, tuple):
                if not 2 <= len(result) <= 3:
                    raise TypeError("a task returns a code, (code, outputs) "
                                    "or (code, outputs, instances)")
                code = result[0]
                outputs = _values.texts(result[1], "task output")
                if len(result) == 3:
                    instances = _values.texts(result[-1], "task instance")
            else:
                code = result
            code = _code(code, "a task's result code")
        except DataError as error:
            code, outputs, instances = error.code, [], []
        except Exception as error:
            _report(f"task {request.id} ({request.command!r}) failed:")
            traceback.print_exc()
            code, instances = HANDLER_ERROR, []
            outputs = [f"{type(error).__name__}: {error}".encode(
                "utf-8", "replace")]
        sent = library.cp_SendTaskRCWithOutput(
            code, rid, _values.array(instances), len(instances),
            _values.array(outputs), len(outputs))
        self._answered = True
        if sent != 0:
            _report(f"task {request.id}: "
                    f"{Error('cp_SendTaskRCWithOutput', sent)}")


class _Ticker:
    """The thread that calls the every() functions, each when it is due,
    while the context is active."""

    def __init__(self, periodic: List[Tuple[float, Callable[[], Any]]]
                 ) -> None:
        self._periodic = list(periodic)
        self._finish = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def __enter__(self) -> "_Ticker":
        if self._periodic:
            self._thread = threading.Thread(target=self._tick,
                                            name="cpci-every", daemon=True)
            self._thread.start()
        return self

    def _tick(self) -> None:
        due = [time.monotonic() + seconds for seconds, _ in self._periodic]
        while not self._finish.wait(max(0.0, min(due) - time.monotonic())):
            for index, (seconds, work) in enumerate(self._periodic):
                if time.monotonic() < due[index]:
                    continue
                try:
                    work()
                except Exception:
                    _report("every() function failed:")
                    traceback.print_exc()
                due[index] += seconds
                now = time.monotonic()
                if due[index] <= now:
                    due[index] = now + seconds

    def __exit__(self, *exception: Any) -> None:
        self._finish.set()
        if self._thread is not None:
            self._thread.join()
