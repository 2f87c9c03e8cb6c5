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


def add_rows(rows: Iterable[Any], add: Callable[[Any, int, bytes], int],
             request_id: bytes,
             arrays: Dict[int, Any]) -> Tuple[int, int]:
    """Hands each row of `rows` to `add` (cp_SetAttributeValues) and returns
    how many rows it took and the result that stopped it (0: none did).

    This is the per-row path, kept to one encode per value and one ctypes
    call per row: a list or tuple of str is encoded with one map, and one
    C array per row length (from `arrays`) is refilled for every row,
    because the library has copied a row when its call returns. The first
    row that is anything else sends this and the later rows of the
    response through texts().
    """
    if isinstance(rows, (str, bytes, Mapping, Set)):
        raise TypeError(f"a {type(rows).__name__} is not a sequence of rows")
    join = "".join
    quick = True
    number = 0
    for row in rows:
        items: Optional[Texts] = None
        if quick:
            kind = row.__class__
            if kind is list or kind is tuple:
                try:
                    items = list(map(_encode, row))
                    if "\0" in join(row):
                        items = None
                except (TypeError, UnicodeError):
                    items = None
        if items is None:
            quick = False
            items = texts(row, "row", number)
        count = len(items)
        target = arrays.get(count)
        if target is None:
            target = arrays[count] = (c_char_p * count)()
        target[:] = items
        result = add(target, count, request_id)
        if result != 0:
            return number, result
        number += 1
    return number, 0
