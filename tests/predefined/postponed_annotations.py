"""Tool functions written under postponed evaluation of annotations: every annotation is a text."""

from __future__ import annotations

import datetime as dt
import functools
import sqlite3
from typing import Literal, Optional

from pydantic import BaseModel


class Order(BaseModel):
    item: str
    count: int = 1


def place(order: Order, when: dt.date, mode: Literal["fast", "slow"] = "fast", note: Optional[str] = None):
    """Places an order.

    Args:
        order: What to order.
        when: The day.
    """
    return {"order": order, "when": when, "mode": mode, "note": note}


async def aplace(order: Order, when: dt.date):
    return {"order": order, "when": when}


class Placer:
    def __call__(self, order: Order, when: dt.date):
        return {"order": order, "when": when}

    def method(self, order: Order, when: dt.date):
        return {"order": order, "when": when}


@functools.wraps(place)
def wrapped(*args, **kwargs):
    return place(*args, **kwargs)


bound_late = functools.partial(place, mode="slow")


def unknown(x: NotDefinedAnywhere, y: int = 0):  # noqa: F821
    return x


def opaque(x: sqlite3.Connection, y: int = 0):
    return x
