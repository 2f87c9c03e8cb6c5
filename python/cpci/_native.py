"""The C library through ctypes: its records, its functions, and where it is
found (CPCI_LIBRARY, else libcpci.so.1 on the loader's search path)."""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import (POINTER, Structure, c_bool, c_char_p, c_int, c_void_p)
from typing import Any, Callable, Dict, List, Optional, Tuple

from .errors import Error

LIBRARY_VARIABLE = "CPCI_LIBRARY"
DEFAULT_LIBRARY = "libcpci.so.1"

# Request types: the `type` field of cp_Request.
CP_SHUTDOWN = 0
CP_COLLECTDATA = 1
CP_TASKREQUEST = 2
CP_REQUESTSTARTED = 3
CP_REQUESTSTOPPED = 4
CP_DATARESPONSE = 5


class RequestInfo(Structure):
    """One filter item, as the library lays it out."""


RequestInfo._fields_ = [
    ("name", c_char_p),
    ("value", c_char_p),
    ("op", c_char_p),
    ("logOp", c_char_p),
    ("next", POINTER(RequestInfo)),
]


class ResponseRow(Structure):
    """One row of a data response, as the library lays it out."""


ResponseRow._fields_ = [
    ("values", POINTER(c_char_p)),
    ("valueCount", c_int),
    ("next", POINTER(ResponseRow)),
]


class Request(Structure):
    """The record cp_WaitForRequest hands out. Reading a c_char_p field
    copies its text, so nothing read from it points into it."""

    _fields_ = [
        ("attrGroupHandle", c_void_p),
        ("type", c_int),
        ("requestId", c_char_p),
        ("requestStartedID", c_char_p),
        ("requestInfoHead", POINTER(RequestInfo)),
        ("taskCommand", c_char_p),
        ("shuttingDown", c_bool),
        ("subnode", c_char_p),
        ("taskRequestUser", c_char_p),
        ("responseRows", POINTER(ResponseRow)),
        ("responseAttrGroup", c_char_p),
        ("errorRc", c_int),
    ]


RequestPointer = POINTER(Request)
TextArray = POINTER(c_char_p)

# name: (result type, argument types, holds the interpreter lock). The calls
# that only work in memory keep the lock, which saves its release and
# reacquisition on every row; whatever may block on the connection or on
# another lock lets other threads run.
_SIGNATURES: Dict[str, Tuple[Any, List[Any], bool]] = {
    "cp_setPort": (None, [c_int], False),
    "cp_OpenConnection": (c_int, [], False),
    "cp_OpenConnectionWithProperties":
        (c_int, [POINTER(c_char_p), c_int], False),
    "cp_RegisterAttrGroup": (c_int, [c_char_p, c_int, c_void_p], False),
    "cp_RegistrationComplete": (c_int, [], False),
    "cp_CloseConnection": (c_int, [], False),
    "cp_WaitForRequest": (c_int, [POINTER(RequestPointer)], False),
    "cp_FreeRequest": (None, [RequestPointer], True),
    "cp_SetAttributeValues": (c_int, [TextArray, c_int, c_char_p], True),
    "cp_SetAttributeRows": (c_int, [c_char_p, c_int, c_int, c_char_p], True),
    "cp_SendData": (c_int, [c_char_p], False),
    "cp_SendError": (c_int, [c_int, c_char_p], False),
    "cp_SendSubnodeRequestWithFilter":
        (c_int, [c_char_p, c_char_p, POINTER(RequestInfo)], False),
    "cp_SendSubnodeEventData":
        (c_int, [TextArray, c_int, c_void_p, c_char_p], False),
    "cp_SendSubnodeEventError": (c_int, [c_int, c_void_p, c_char_p], False),
    "cp_SendTaskRCWithOutput":
        (c_int, [c_int, c_char_p, TextArray, c_int, TextArray, c_int], False),
    "cp_GetConfigurationProperty": (c_char_p, [c_char_p], False),
    "cp_GetSubnodeConfigurationProperty":
        (c_char_p, [c_char_p, c_char_p, c_char_p], False),
    "cp_InterruptWait": (None, [], True),
    "cp_ResultText": (c_char_p, [c_int], True),
    "cp_Version": (c_char_p, [], True),
}


class Library:
    """The loaded library: one attribute per cp_ function, typed."""

    path: str
    cp_setPort: Callable[[int], None]
    cp_OpenConnection: Callable[[], int]
    cp_OpenConnectionWithProperties: Callable[[Any, int], int]
    cp_RegisterAttrGroup: Callable[[bytes, int, int], int]
    cp_RegistrationComplete: Callable[[], int]
    cp_CloseConnection: Callable[[], int]
    cp_WaitForRequest: Callable[[Any], int]
    cp_FreeRequest: Callable[[Any], None]
    cp_SetAttributeValues: Callable[[Any, int, bytes], int]
    cp_SetAttributeRows: Callable[[bytes, int, int, bytes], int]
    cp_SendData: Callable[[bytes], int]
    cp_SendError: Callable[[int, bytes], int]
    cp_SendSubnodeRequestWithFilter: Callable[
        [bytes, Optional[bytes], Any], int]
    cp_SendSubnodeEventData: Callable[[Any, int, int, Optional[bytes]], int]
    cp_SendSubnodeEventError: Callable[[int, int, Optional[bytes]], int]
    cp_SendTaskRCWithOutput: Callable[[int, bytes, Any, int, Any, int], int]
    cp_GetConfigurationProperty: Callable[[bytes], Optional[bytes]]
    cp_GetSubnodeConfigurationProperty: Callable[
        [bytes, Optional[bytes], Optional[bytes]], Optional[bytes]]
    cp_InterruptWait: Callable[[], None]
    cp_ResultText: Callable[[int], bytes]
    cp_Version: Callable[[], bytes]

    def __init__(self, path: str) -> None:
        try:
            handle = ctypes.CDLL(path)
        except OSError as error:
            raise Error(None, None, (
                f"cannot load the cpci library {path!r}: {error}. Install "
                f"the cpci package, or set {LIBRARY_VARIABLE} to the library "
                f"file, e.g. {LIBRARY_VARIABLE}=build/libcpci.so.1")) from None
        self.path = path
        for name, (result, arguments, holds_lock) in _SIGNATURES.items():
            try:
                address = ctypes.cast(getattr(handle, name), c_void_p).value
            except AttributeError:
                raise Error(None, None, (
                    f"{path!r} is not the cpci library: it lacks {name}. Set "
                    f"{LIBRARY_VARIABLE} to the right file")) from None
            kind: Any = (ctypes.PYFUNCTYPE if holds_lock
                         else ctypes.CFUNCTYPE)
            setattr(self, name, kind(result, *arguments)(address))
        self._handle = handle  # keeps the library loaded


_lock = threading.Lock()
_library: Optional[Library] = None


def loaded() -> Optional[Library]:
    """The library if it is loaded already. Takes no lock, so a signal
    handler may call it."""
    return _library


def library() -> Library:
    """The library, loaded on first use from CPCI_LIBRARY or libcpci.so.1."""
    global _library
    with _lock:
        if _library is None:
            path = os.environ.get(LIBRARY_VARIABLE) or DEFAULT_LIBRARY
            _library = Library(path)
        return _library
