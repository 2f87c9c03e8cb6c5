"""Python values to the texts the library sends: str as UTF-8, bytes as they
stand, int and float as str() gives them, None as an absent value."""

from __future__ import annotations

from ctypes import Array, c_char_p
from typing import Any, Dict, Iterable, List, Optional, Type, Union

Value = Union[str, bytes, int, float, None]

_array_types: Dict[int, Type[Array[c_char_p]]] = {}


def _other(value: object, where: str) -> Optional[bytes]:
    """The text of a value that is not exactly one of the plain types."""
    if isinstance(value, str):
        return str.encode(value, "utf-8", "surrogateescape")
    if isinstance(value, bytes):
        return bytes(value)
    if isinstance(value, (int, float)):
        return str(value).encode()
    raise TypeError(f"{where}: a {type(value).__name__} is not a value "
                    "(str, bytes, int, float or None)")


def texts(values: Iterable[Any], where: str) -> List[Optional[bytes]]:
    """The texts of `values`; `where` names them in a TypeError."""
    if isinstance(values, (str, bytes)):
        raise TypeError(f"{where}: a {type(values).__name__} is not a "
                        "sequence of values")
    out: List[Optional[bytes]] = []
    append = out.append
    for value in values:
        kind = value.__class__
        if kind is str:
            append(value.encode("utf-8", "surrogateescape"))
        elif kind is bytes or value is None:
            append(value)
        elif kind is int or kind is float:
            append(str(value).encode())
        else:
            append(_other(value, f"{where}, column {len(out)}"))
    return out


def array(items: List[Optional[bytes]]) -> Array[c_char_p]:
    """A C array of the texts `items`, which keeps them alive."""
    count = len(items)
    kind = _array_types.get(count)
    if kind is None:
        kind = _array_types[count] = c_char_p * count
    return kind(*items)
