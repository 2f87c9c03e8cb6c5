"""The exceptions of the package."""

from __future__ import annotations

from typing import Optional

def meaning_of(result: int) -> str:
    """What the cp_ result `result` means, in the library's words
    (cp_ResultText)."""
    from . import _native  # which imports this module
    return _native.library().cp_ResultText(result).decode()


class Error(Exception):
    """A failed call into the library.

    `function` names the cp_ function, `result` is its negative result and
    `meaning` says what that result means. When the library itself cannot
    be loaded, `function` and `result` are None and `meaning` names the file
    tried and how to point CPCI_LIBRARY at another.
    """

    function: Optional[str]
    result: Optional[int]
    meaning: str

    def __init__(self, function: Optional[str], result: Optional[int],
                 meaning: Optional[str] = None) -> None:
        if meaning is None:
            meaning = meaning_of(result) if result is not None else ""
        self.function = function
        self.result = result
        self.meaning = meaning
        if function is None:
            super().__init__(meaning)
        else:
            super().__init__(f"{function} failed with {result}: {meaning}")


class DataError(Exception):
    """Raised by a handler to answer its request with the error `code`.

    In a data handler the agent receives `code` in place of rows; in a task
    handler `code` becomes the task's result code.
    """

    code: int

    def __init__(self, code: int, message: str = "") -> None:
        if not isinstance(code, int) or isinstance(code, bool):
            raise TypeError(f"an error code is an int, not "
                            f"{type(code).__name__}")
        if not -2**31 <= code < 2**31:
            raise ValueError(f"error code {code} does not fit 32 bits")
        self.code = code
        super().__init__(message or f"error code {code}")
