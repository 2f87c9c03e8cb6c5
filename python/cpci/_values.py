"""Python values to the texts the library sends: str as UTF-8, bytes as they
stand, int and float as str() gives them, None as an absent value. A bool
is refused (it would go out as "True"), and so is a dict or a set where a
row is expected: a row is a sequence in column order.

Rows take a quick path (a list or tuple of str, or one comprehension for
any mix of plain values) and fall back to a careful one that handles
subclasses and names the row and column of whatever it refuses.
"""

from __future__ import annotations

from collections.abc import Mapping, Set
from ctypes import Array, c_char_p
from itertools import chain
from typing import (Any, Callable, Dict, Iterable, List, Optional, Tuple,
                    Type, Union)

Value = Union[str, bytes, int, float, None]
Texts = List[Optional[bytes]]

_array_types: Dict[int, Type["Array[c_char_p]"]] = {}
_encode = str.encode


class _Slow(Exception):
    """A value the quick path leaves to the careful one."""


def _slow(value: object) -> bytes:
    raise _Slow


def _where(label: str, number: Optional[int], column: int) -> str:
    if number is None:
        return f"{label} {column}"
    return f"{label} {number}, column {column}"


def _careful(values: List[Any], label: str, number: Optional[int]) -> Texts:
    out: Texts = []
    for column, value in enumerate(values):
        if value is None:
            out.append(None)
            continue
        if isinstance(value, str):
            text = _encode(value, "utf-8", "surrogateescape")
        elif isinstance(value, bytes):
            text = bytes(value)
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            text = str(value).encode()
        else:
            raise TypeError(f"{_where(label, number, column)}: a "
                            f"{type(value).__name__} is not a value (str, "
                            "bytes, int, float or None)")
        # C texts end at the first NUL: the value would arrive cut short.
        if b"\0" in text:
            raise ValueError(f"{_where(label, number, column)}: the value "
                             "holds a NUL character, which cannot be sent")
        out.append(text)
    return out


def texts(values: Iterable[Any], label: str = "row",
          number: Optional[int] = None) -> Texts:
    """The texts of `values`. A TypeError or ValueError names the value it
    refuses as "<label> <number>, column <column>", or "<label> <column>"
    without a number."""
    kind = values.__class__
    if kind is not list and kind is not tuple:
        if isinstance(values, (str, bytes, Mapping, Set)):
            name = label if number is None else f"{label} {number}"
            raise TypeError(f"{name}: a {type(values).__name__} is not a "
                            "sequence of values in column order")
        values = list(values)
    try:
        return [
            value.encode() if (cls := value.__class__) is str
            and "\0" not in value
            else b"%d" % value if cls is int
            else b"%r" % value if cls is float  # repr() is str() for floats
            else value if value is None or cls is bytes and b"\0" not in value
            else _slow(value)
            for value in values]
    except (_Slow, UnicodeError):
        pass
    # Outside the handler: an error of the careful path is the caller's
    # own, not a consequence of the quick path's signal.
    return _careful(list(values), label, number)


def array(items: Texts) -> "Array[c_char_p]":
    """A new C array of the texts `items`, which keeps them alive."""
    count = len(items)
    kind = _array_types.get(count)
    if kind is None:
        kind = _array_types[count] = c_char_p * count
    result: Any = kind()
    result[:] = items
    return result  # type: ignore[no-any-return]


def add_rows(rows: Iterable[Any], add_many: Callable[[bytes, int, int, bytes], int],
             request_id: bytes) -> Tuple[int, int]:
    """Hands the rows of `rows` to `add_many` (cp_SetAttributeRows, which
    takes the values as one text, each ending with a NUL) and returns how
    many rows it took and the result that stopped it (0: none did).

    A call into the library costs far more than a row, so the rows go in as
    few calls as their widths allow: all of them in one when every row is a
    list or tuple of the same number of str (the usual case: one join and
    one encode), else one call for each run of rows of the same width. Rows
    a failed call took are not counted.
    """
    if isinstance(rows, (str, bytes, Mapping, Set)):
        raise TypeError(f"a {type(rows).__name__} is not a sequence of rows")
    listed = rows if isinstance(rows, list) else list(rows)
    if not listed:
        return 0, 0
    text = _text_block(listed)
    if text is not None:
        result = add_many(text, len(listed[0]), len(listed), request_id)
        return (len(listed), 0) if result == 0 else (0, result)
    return _add_runs(listed, add_many, request_id)


def _text_block(rows: List[Any]) -> Optional[bytes]:
    """The values of `rows` as one text, each followed by a NUL; None when
    the rows are not all lists or tuples of the same number of str, int or
    float values without NUL."""
    first = rows[0]
    width = len(first) if first.__class__ in (list, tuple) else 0
    if width == 0:
        return None
    kinds = (list, tuple)
    for row in rows:
        if row.__class__ not in kinds or len(row) != width:
            return None
    try:
        try:
            joined = "\0".join(chain.from_iterable(rows))
        except TypeError:
            # Plain ints and floats read as str() gives them, which is what
            # the per-value path sends too; anything else takes that path.
            if not set(map(type, chain.from_iterable(rows))) <= _PLAIN:
                return None
            joined = "\0".join(map(str, chain.from_iterable(rows)))
        if joined.count("\0") != len(rows) * width - 1:
            return None  # a value holds a NUL: the careful path names it
        return (joined + "\0").encode()
    except UnicodeError:
        return None


_PLAIN = {str, int, float}


def _add_runs(rows: List[Any], add_many: Callable[[bytes, int, int, bytes], int],
              request_id: bytes) -> Tuple[int, int]:
    """The rows as texts() gives them (an absent value goes out empty, as an
    empty text does), one call for each run of rows with the same number of
    values."""
    taken = 0
    run: List[bytes] = []
    width = -1
    length = 0
    for number, row in enumerate(rows):
        items = texts(row, "row", number)
        if len(items) != width and length > 0:
            result = add_many(_packed(run), width, length, request_id)
            if result != 0:
                return taken, result
            taken += length
            run = []
            length = 0
        width = len(items)
        run.extend(b"" if item is None else item for item in items)
        length += 1
    if length > 0:
        result = add_many(_packed(run), width, length, request_id)
        if result != 0:
            return taken, result
        taken += length
    return taken, 0


def _packed(items: List[bytes]) -> bytes:
    """`items` one after another, each followed by a NUL."""
    return b"".join(item + b"\0" for item in items)
