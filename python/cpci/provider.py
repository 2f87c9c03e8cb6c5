"""Provider: registers attribute groups and answers the agent's requests."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
import traceback
from ctypes import byref, c_char
from typing import (Any, Callable, Dict, Iterable, List, Optional, Tuple,
                    TypeVar, Union)

from . import _interrupt, _native, _values
from ._values import Value
from .errors import DataError, Error
from .messages import Filter, Request, Response

HANDLER_ERROR = 1
"""The error code that answers a request whose handler raised anything but
DataError, returned something that is not rows (or a task result), or whose
rows the library refused. It equals DataError(1)."""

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


def _port_of(port: Optional[int]) -> Optional[int]:
    """The port the library will use, as it reads CP_PORT."""
    if port is not None:
        return port
    text = os.environ.get("CP_PORT")
    try:
        return int(text) if text is not None else None
    except ValueError:
        return None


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

    Handlers run one at a time on the thread that called run(). event() and
    request() may also be called from other threads while run() runs.
    `port` overrides the CP_PORT environment variable.
    """

    def __init__(self, port: Optional[int] = None) -> None:
        self._port = port
        self._groups: Dict[str, _Group] = {}
        self._by_handle: Dict[int, _Group] = {}
        self._task: Optional[Callable[[Request], TaskResult]] = None
        self._response: Optional[Callable[[Response], Any]] = None
        self._started: Dict[str, Callable[[Request], Any]] = {}
        self._stopped: Dict[str, Callable[[Request], Any]] = {}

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

    # ---- sending ----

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
        result = _native.library().cp_SendSubnodeEventData(
            _values.array(items), len(items), handle, _encode(subnode))
        _check("cp_SendSubnodeEventData", result)

    def event_error(self, group: str, code: int,
                    subnode: Optional[str] = None) -> None:
        """Sends the error `code` as an event of `group`."""
        handle = self._handle(group)
        result = _native.library().cp_SendSubnodeEventError(
            _code(code, "an error code"), handle, _encode(subnode))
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
        number = _native.library().cp_SendSubnodeRequestWithFilter(
            _encode(group) or b"", _encode(subnode), head)
        # Request numbers skip -10 to -1, which are failures.
        if -10 <= number <= -1:
            raise Error("cp_SendSubnodeRequestWithFilter", number)
        return number

    # ---- running ----

    def run(self) -> int:
        """Opens the connection (the agent's port comes from CP_PORT),
        registers the groups, answers requests until the agent shuts the
        provider down or closes the connection, closes it and returns 0.

        Raises cpci.Error when opening, registering or waiting fails. A
        failed answer is reported on standard error and the provider goes on:
        a lost agent shows as the next shutdown. A KeyboardInterrupt (also
        while waiting) answers the request at hand with HANDLER_ERROR,
        closes the connection and propagates.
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
            port = _port_of(self._port)
            before = _interrupt.connections(port)
            try:
                library.cp_setPort(-1 if self._port is None else self._port)
                _check("cp_OpenConnection", library.cp_OpenConnection())
                for group in self._groups.values():
                    _check("cp_RegisterAttrGroup",
                           library.cp_RegisterAttrGroup(
                               group.encoded, group.version, group.handle))
                fd = _interrupt.connection(before, port)
                with _interrupt.Waker(fd):
                    _check("cp_RegistrationComplete",
                           library.cp_RegistrationComplete())
                    self._serve(library)
            finally:
                library.cp_CloseConnection()
        finally:
            _connection.release()
        return 0

    def _serve(self, library: _native.Library) -> None:
        wait = library.cp_WaitForRequest
        free = library.cp_FreeRequest
        by_handle = self._by_handle
        arrays: Dict[int, Any] = {}
        while True:
            # Everything the handlers see is copied out of the record, which
            # is freed before any handler runs.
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
                        _text(record.requestStartedID), _text(record.subnode),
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
                        _text(record.requestStartedID), _text(record.subnode),
                        _filters(record.requestInfoHead),
                        shutting_down=bool(record.shuttingDown))
                elif kind == _native.CP_DATARESPONSE:
                    response = self._copy_response(record)
            finally:
                free(pointer)
            if kind == _native.CP_SHUTDOWN:
                return
            if kind == _native.CP_COLLECTDATA:
                self._answer_data(library, arrays, group, request, rid)
            elif kind == _native.CP_TASKREQUEST:
                self._answer_task(library, request, rid)
            elif kind == _native.CP_REQUESTSTARTED:
                if group is not None and group.started is not None:
                    self._call(group.started, request, "started handler")
            elif kind == _native.CP_REQUESTSTOPPED:
                if group is not None and group.stopped is not None:
                    self._call(group.stopped, request, "stopped handler")
            elif kind == _native.CP_DATARESPONSE:
                if self._response is not None:
                    self._call(self._response, response, "response handler")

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

    @staticmethod
    def _answer_data(library: _native.Library, arrays: Dict[int, Any],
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
            added, result = _values.add_rows(rows, library.add_row, rid,
                                             arrays)
            if result != 0:
                _report(f"request {request.id}: row {added} refused: "
                        f"{Error('cp_SetAttributeValues', result)}")
            else:
                result = library.cp_SendData(rid)
                if result != 0:
                    _report(f"request {request.id}: "
                            f"{Error('cp_SendData', result)}")
                return
        except DataError as error:
            code = error.code
        except Exception:
            _report(f"request {request.id} of {request.group!r} failed:")
            traceback.print_exc()
        except BaseException:
            library.cp_SendError(HANDLER_ERROR, rid)
            raise
        result = library.cp_SendError(code, rid)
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
        except BaseException:
            library.cp_SendTaskRCWithOutput(HANDLER_ERROR, rid, None, 0,
                                            None, 0)
            raise
        sent = library.cp_SendTaskRCWithOutput(
            code, rid, _values.array(instances), len(instances),
            _values.array(outputs), len(outputs))
        if sent != 0:
            _report(f"task {request.id}: "
                    f"{Error('cp_SendTaskRCWithOutput', sent)}")
