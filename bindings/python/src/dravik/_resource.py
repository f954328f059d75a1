"""Ownership of native objects: one close, idempotent, with a GC fallback."""

from __future__ import annotations

import threading
import weakref
from typing import Any, Callable, List, Optional, TypeVar

from .errors import ClosedError

__all__ = ["NativeObject"]

T = TypeVar("T", bound="NativeObject")


def _release(lock: Any, cell: List[Any], release: Callable[[Any], None]) -> None:
    with lock:
        value, cell[0] = cell[0], None
        if value is not None:
            release(value)


class NativeObject:
    """Owns one native object (its handle is never handed out).

    ``close()`` releases it once; later calls do nothing. An object that is
    garbage-collected (or still open at interpreter exit) is closed then.
    Every call on the object holds its lock, so a close never overlaps a call
    in progress, and calls on one object are serialised as the C API requires.
    """

    _what = "object"

    def __init__(
        self, value: Any, release: Callable[[Any], None], *, lock: Optional[Any] = None
    ) -> None:
        self._lock = lock if lock is not None else threading.RLock()
        self._cell: List[Any] = [value]
        self._finalizer = weakref.finalize(self, _release, self._lock, self._cell, release)

    def close(self) -> None:
        """Releases the native object; harmless when already closed."""
        self._finalizer()

    @property
    def closed(self) -> bool:
        return self._cell[0] is None

    def _live(self) -> Any:
        """The handle; call with the lock held."""
        value = self._cell[0]
        if value is None:
            raise ClosedError(f"this {self._what} is closed")
        return value

    def __enter__(self: T) -> T:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {'closed' if self.closed else 'open'}>"
