"""Configuration lookups."""

from __future__ import annotations

from typing import Optional

from . import _native


def _encode(text: Optional[str]) -> Optional[bytes]:
    return None if text is None else text.encode("utf-8", "surrogateescape")


def config(name: str, subnode_type: Optional[str] = None,
           subnode_key: Optional[str] = None) -> Optional[str]:
    """The configuration property `name`, or None when it is not set: the
    process environment's variable `name` (the library's configuration map
    reads the environment until the program stores properties of its own
    there, which nothing this package calls does).

    With `subnode_type` T (and `subnode_key`, the key or section ID of one
    subnode) the subnode's own value comes first, then the type's default,
    then the plain property: with P the value of VXR_PRODUCT_CODE and n the
    instance whose P_T_IDLABEL_n is the key, the first that is set of
    P_T_name_n, P_T_name_DEFAULT and name.
    """
    library = _native.library()
    if subnode_type is None and subnode_key is None:
        raw = library.cp_GetConfigurationProperty(_encode(name) or b"")
    else:
        raw = library.cp_GetSubnodeConfigurationProperty(
            _encode(name) or b"", _encode(subnode_type), _encode(subnode_key))
    return None if raw is None else raw.decode("utf-8", "surrogateescape")
