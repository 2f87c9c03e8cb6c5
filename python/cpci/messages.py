"""What the agent sends the provider: requests, notifications, responses."""

from __future__ import annotations

from typing import List, NamedTuple, Optional


class Filter(NamedTuple):
    """One filter item: the attribute `name` compared by `op` with `value`,
    joined to the next item by `logical_op`. Absent parts are None."""

    name: str
    value: Optional[str] = None
    op: Optional[str] = None
    logical_op: Optional[str] = None


class Request:
    """A request or notification from the agent.

    `group` names the attribute group (None for a task). `id` is set for
    data and task requests, `started_id` when the agent sent one, `subnode`
    when the message named one. `filters` lists the filter items in the
    agent's order; filter(name) gives the value of the first one named
    `name`. Tasks have `command` and `user`; a stop notification has
    `shutting_down`, true when the agent is shutting down.
    """

    __slots__ = ("group", "id", "started_id", "subnode", "filters",
                 "command", "user", "shutting_down")

    group: Optional[str]
    id: Optional[str]
    started_id: Optional[str]
    subnode: Optional[str]
    filters: List[Filter]
    command: Optional[str]
    user: Optional[str]
    shutting_down: bool

    def __init__(self, group: Optional[str] = None, id: Optional[str] = None,
                 started_id: Optional[str] = None,
                 subnode: Optional[str] = None,
                 filters: Optional[List[Filter]] = None,
                 command: Optional[str] = None, user: Optional[str] = None,
                 shutting_down: bool = False) -> None:
        self.group = group
        self.id = id
        self.started_id = started_id
        self.subnode = subnode
        self.filters = filters if filters is not None else []
        self.command = command
        self.user = user
        self.shutting_down = shutting_down

    def filter(self, name: str) -> Optional[str]:
        """The value of the first filter item named `name`, or None."""
        for item in self.filters:
            if item.name == name:
                return item.value
        return None

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={getattr(self, name)!r}"
                           for name in self.__slots__
                           if getattr(self, name) not in (None, [], False))
        return f"Request({fields})"


class Response:
    """The agent's answer to `Provider.request`: the `rows` of `group` (for
    `subnode`), or the agent's `error` code in their place (0: none). Absent
    values are None. The answer does not carry the request number: match
    it by group and subnode."""

    __slots__ = ("group", "subnode", "rows", "error", "filters")

    group: Optional[str]
    subnode: Optional[str]
    rows: List[List[Optional[str]]]
    error: int
    filters: List[Filter]

    def __init__(self, group: Optional[str], subnode: Optional[str],
                 rows: List[List[Optional[str]]], error: int,
                 filters: List[Filter]) -> None:
        self.group = group
        self.subnode = subnode
        self.rows = rows
        self.error = error
        self.filters = filters

    def __repr__(self) -> str:
        return (f"Response(group={self.group!r}, subnode={self.subnode!r}, "
                f"rows={self.rows!r}, error={self.error!r})")
