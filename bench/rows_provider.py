#!/usr/bin/env python3
"""rows_provider.py: the twin of rows_provider.c in Python.

Answers every data request for the group "Rows" with N identical rows of ten
values (N from the first argument, default 100). With "mixed" as the second
argument the rows hold ints and a float where rows_provider.c has their
texts, so the same bytes reach the agent either way.
"""

import sys
from typing import List

import cpci

TEXTS: List[cpci.Value] = ["12345", "abcde", "00001", "2.5", "66666",
                           "Epoch", "ready", "31415", "node1", "up"]
MIXED: List[cpci.Value] = [12345, "abcde", "00001", 2.5, 66666, "Epoch",
                           "ready", 31415, "node1", "up"]


def main() -> int:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    row = MIXED if len(sys.argv) > 2 and sys.argv[2] == "mixed" else TEXTS
    rows = [list(row) for _ in range(count)]
    provider = cpci.Provider()

    @provider.data("Rows", version=1)
    def answer(request: cpci.Request) -> List[List[cpci.Value]]:
        return rows

    return provider.run()


if __name__ == "__main__":
    sys.exit(main())
