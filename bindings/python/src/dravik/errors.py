"""Exceptions of the dravik bindings."""

from __future__ import annotations

__all__ = [
    "DravikError",
    "ClosedError",
    "CipherError",
    "SoundError",
    "PlatformError",
    "BusyError",
    "IntegerRangeError",
]


class DravikError(Exception):
    """Base of every error the bindings raise themselves."""


class ClosedError(DravikError, ValueError):
    """A method was called on a closed object (whose native memory is gone)."""


class IntegerRangeError(DravikError, OverflowError, ValueError):
    """An integer argument lies outside the range of the C type it is handed to
    (an ``int32_t`` count of 2**32 + 4, a negative ``uint32_t``). Raised before
    the C function is called: ctypes would keep only the low bits. Also a
    ValueError, as the bindings' other argument errors are."""


class CipherError(DravikError, ValueError):
    """The cipher rejected a packet, or refused to encrypt."""


class SoundError(DravikError, RuntimeError):
    """A call of the sound library reported failure (its reason is on standard output)."""


class BusyError(DravikError, RuntimeError):
    """A process-wide native instance is already owned by another object."""


class PlatformError(DravikError, RuntimeError):
    """A platform call returned a failure status."""

    def __init__(self, call: str, status: int, name: str = "", comment: str = "") -> None:
        self.call = call
        self.status = status
        super().__init__(f"{call} failed with status {status}" + (f" ({name}: {comment})" if name else ""))
