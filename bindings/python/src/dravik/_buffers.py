"""numpy buffers handed to C: no copy when the array already has the C layout.

numpy is imported on first use, so the cipher works without it.
"""

from __future__ import annotations

import ctypes
from typing import TYPE_CHECKING, Any, Callable, Optional, Tuple

if TYPE_CHECKING:  # pragma: no cover
    import numpy as np
    import numpy.typing as npt

__all__ = ["numpy", "input_array", "output_array", "pointer", "INT16", "FLOAT32"]

INT16 = "int16"
FLOAT32 = "float32"
_CTYPE = {INT16: ctypes.c_int16, FLOAT32: ctypes.c_float}
_np: Any = None


def numpy() -> Any:
    global _np
    if _np is None:
        try:
            import numpy as np
        except ImportError as e:  # pragma: no cover - depends on the machine
            raise ImportError(
                "the sample APIs of dravik need numpy (Debian: apt-get install python3-numpy)"
            ) from e
        _np = np
    return _np


def _check_values(arr: Any, dtype: str, name: str) -> None:
    np = numpy()
    if dtype == INT16:
        if arr.dtype.kind not in "iub":
            raise TypeError(f"{name} must hold int16 samples (got {arr.dtype}); convert explicitly")
        if arr.size and arr.dtype.kind != "b" and (arr.min() < -32768 or arr.max() > 32767):
            raise ValueError(f"{name} holds values outside the int16 range")
    elif arr.dtype.kind not in "fiub":
        raise TypeError(f"{name} must hold float32 samples (got {arr.dtype})")
    del np


def input_array(samples: Any, dtype: str = INT16, name: str = "samples") -> Any:
    """A 1-D C-contiguous array of `dtype` with the values of `samples`: the
    array itself when it already is one, else a checked copy."""
    np = numpy()
    arr = np.asarray(samples)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional (got shape {arr.shape})")
    if arr.dtype == np.dtype(dtype) and arr.flags.c_contiguous:
        return arr
    _check_values(arr, dtype, name)
    return np.ascontiguousarray(arr, dtype=dtype)


def output_array(out: Any, count: int, dtype: str = INT16, name: str = "out") -> Tuple[Any, Callable[[], Any]]:
    """Room for `count` samples: a new array when `out` is None, `out` itself
    when it is a writable C-contiguous 1-D array of `dtype`, else a scratch
    array copied into `out` by the returned commit function."""
    np = numpy()
    if out is None:
        arr = np.zeros(count, dtype=dtype)
        return arr, lambda: arr
    if not isinstance(out, np.ndarray):
        raise TypeError(f"{name} must be a numpy array")
    if out.ndim != 1 or out.shape[0] < count:
        raise ValueError(f"{name} must be one-dimensional with room for {count} samples")
    if not out.flags.writeable:
        raise ValueError(f"{name} is read-only")
    if out.dtype == np.dtype(dtype) and out.flags.c_contiguous:
        return out, lambda: out
    scratch = np.ascontiguousarray(out[:count], dtype=dtype)

    def commit() -> Any:
        out[:count] = scratch
        return out

    return scratch, commit


def pointer(arr: Any, dtype: str = INT16) -> Any:
    return arr.ctypes.data_as(ctypes.POINTER(_CTYPE[dtype]))
