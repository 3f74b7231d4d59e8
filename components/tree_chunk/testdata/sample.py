"""A small Python module."""
import os
from typing import List


class Store:
    """Keeps items."""

    def __init__(self, root: str) -> None:
        self.root = root
        self.items: List[str] = []

    @property
    def count(self) -> int:
        return len(self.items)

    def add(self, item):
        # remember it
        self.items.append(item)
        return self


@staticmethod
def helper(x, *args, **kwargs):
    if x > 1:
        return [y for y in args if y]
    elif x == 0:
        pass
    else:
        raise ValueError(f"bad {x}")


async def fetch(url):
    async with session(url) as s:
        return await s.read()

if __name__ == "__main__":
    print(Store(os.getcwd()).count)
