"""Signal processing of libdravikclient: sample utilities, spectrum transform,
biquad filter, spline resampler, and the process-wide echo canceller and
noise suppressor. Sample buffers are numpy arrays (imported on first use)."""

from __future__ import annotations

import ctypes
import threading
from typing import Any, Optional

from . import _buffers, _native
from ._buffers import FLOAT32, INT16, input_array, output_array, pointer
from ._resource import NativeObject
from .errors import BusyError

__all__ = [
    "Filter",
    "Resampler",
    "EchoCanceller",
    "NoiseSuppressor",
    "energy",
    "average_amplitude",
    "maximum_amplitude",
    "mix_into",
    "normalize",
    "adjust_volume",
    "adjust_volume_db",
    "float2int",
    "to_float",
    "to_int16",
    "fft",
    "subtract",
]


def _lib() -> Any:
    return _native.client()


# ---- Stateless utilities -------------------------------------------------------


def energy(samples: Any) -> float:
    """Mean absolute value of float samples."""
    arr = input_array(samples, FLOAT32)
    return float(_lib().signal_get_energy(pointer(arr, FLOAT32), len(arr)))


def average_amplitude(samples: Any) -> float:
    """Mean magnitude of PCM16 samples, 32768 as 1.0."""
    arr = input_array(samples)
    return float(_lib().get_average_amp(pointer(arr), len(arr)))


def maximum_amplitude(samples: Any) -> float:
    """Peak magnitude of PCM16 samples, 32768 as 1.0."""
    arr = input_array(samples)
    return float(_lib().get_maximum_amp(pointer(arr), len(arr)))


def mix_into(dest: Any, src: Any) -> Any:
    """dest += src with saturation, in place (dest: numpy int16 array); returns dest."""
    s = input_array(src, name="src")
    work, commit = output_array(dest, len(s), name="dest")
    _lib().mix(pointer(work), pointer(s), len(s))
    return commit()


def normalize(samples: Any) -> Any:
    """Scales float samples in place so that the peak of the first half becomes 1/1.4142."""
    work, commit = output_array(samples, len(samples), FLOAT32, name="samples")
    _lib().normalize(len(work), pointer(work, FLOAT32))
    return commit()


def adjust_volume(samples: Any, factor: float) -> Any:
    """samples *= factor in place, clamped and truncated (numpy int16 array)."""
    work, commit = output_array(samples, len(samples), name="samples")
    _lib().adjust_volume(pointer(work), factor, len(work))
    return commit()


def adjust_volume_db(samples: Any, db: int) -> Any:
    """As adjust_volume with the factor 10 ** (db / 10)."""
    work, commit = output_array(samples, len(samples), name="samples")
    _lib().adjust_volume_db(pointer(work), int(db), len(work))
    return commit()


def float2int(value: float) -> int:
    """Truncates to 32 bits and keeps the low 16 (wraps, does not saturate)."""
    return int(_lib().float2int(value))


def to_float(samples: Any) -> Any:
    """PCM16 to float32 with 32767 as 1.0."""
    arr = input_array(samples)
    out, commit = output_array(None, len(arr), FLOAT32)
    _lib().filter_toFloat(pointer(arr), pointer(out, FLOAT32), len(arr))
    return commit()


def to_int16(samples: Any) -> Any:
    """float32 to PCM16 with 32767 as 1.0 (clamped to +-32767, NaN gives 0)."""
    arr = input_array(samples, FLOAT32)
    out, commit = output_array(None, len(arr))
    _lib().filter_toInt(pointer(arr, FLOAT32), pointer(out), len(arr))
    return commit()


def fft(data: Any, inverse: bool = False) -> Any:
    """Transforms complex samples in place: a numpy complex64 array (or a
    float32 array of re, im pairs) whose length is a power of two. No scaling."""
    np = _buffers.numpy()
    if not isinstance(data, np.ndarray):
        raise TypeError("data must be a numpy array")
    if data.dtype == np.complex64 and data.ndim == 1:
        points = len(data)
        floats = data.view(np.float32) if data.flags.c_contiguous else None
    elif data.dtype == np.float32 and data.ndim == 1 and len(data) % 2 == 0:
        points = len(data) // 2
        floats = data if data.flags.c_contiguous else None
    else:
        raise TypeError("data must be a 1-D complex64 array or a float32 array of (re, im) pairs")
    if points < 2 or points & (points - 1):
        raise ValueError("the number of points must be a power of two (2 or more)")
    if not data.flags.writeable:
        raise ValueError("data is read-only")
    work = floats if floats is not None else np.ascontiguousarray(data).view(np.float32).reshape(-1)
    _lib().fft(pointer(work, FLOAT32), points, 1 if inverse else -1)
    if floats is None:
        data[...] = work.view(data.dtype).reshape(data.shape)
    return data


def subtract(samples: Any, other: Any) -> Any:
    """Removes the magnitude spectrum of `other` from `samples` in place (power-of-two length)."""
    o = input_array(other, name="other")
    n = len(o)
    if n < 2 or n & (n - 1):
        raise ValueError("the length must be a power of two (2 or more)")
    if len(samples) != n:
        raise ValueError("samples and other must have the same length")
    work, commit = output_array(samples, n, name="samples")
    _lib().subtract(pointer(work), pointer(o), n)
    return commit()


# ---- Filter --------------------------------------------------------------------


class Filter(NativeObject):
    """A biquad low- or high-pass filter whose history is kept between calls.

    ``Filter.lowpass(hz, rate)`` / ``Filter.highpass(hz, rate)``, or
    ``Filter()`` (silent until :meth:`update`)."""

    _what = "filter"

    def __init__(self) -> None:
        handle = _lib().filter_create()
        if not handle:
            raise MemoryError("filter_create failed")
        super().__init__(handle, _lib().filter_delete)

    @classmethod
    def lowpass(cls, frequency: float, sample_rate: int, resonance: float = 0.0) -> "Filter":
        return cls._designed(frequency, sample_rate, True, resonance)

    @classmethod
    def highpass(cls, frequency: float, sample_rate: int, resonance: float = 0.0) -> "Filter":
        return cls._designed(frequency, sample_rate, False, resonance)

    @classmethod
    def _designed(cls, frequency: float, sample_rate: int, lowpass: bool, resonance: float) -> "Filter":
        f = cls()
        try:
            f.update(frequency, sample_rate, lowpass=lowpass, resonance=resonance)
        except BaseException:
            f.close()
            raise
        return f

    def update(self, frequency: float, sample_rate: int, *, lowpass: bool, resonance: float = 0.0) -> None:
        """Designs the filter (bandwidth 1 - resonance octaves); the history is kept."""
        _lib().filter_update.check(sampleRate=sample_rate)
        if sample_rate <= 0:
            raise ValueError("sample_rate must be positive")
        with self._lock:
            _lib().filter_update(self._live(), frequency, resonance, 1 if lowpass else 0, sample_rate)

    def process(self, samples: Any, out: Optional[Any] = None, retain: float = 0.0) -> Any:
        """Filters float32 samples: out = retain * out + y (out starts as zeros when not given)."""
        arr = input_array(samples, FLOAT32)
        work, commit = output_array(out, len(arr), FLOAT32)
        with self._lock:
            _lib().filter_process(self._live(), pointer(arr, FLOAT32), pointer(work, FLOAT32), retain, len(arr))
        return commit()

    def process_int16(self, samples: Any) -> Any:
        """Filters PCM16 samples through the float scale of the filter (32767 as 1.0)."""
        return to_int16(self.process(to_float(samples)))


# ---- Resampler -----------------------------------------------------------------


class Resampler(NativeObject):
    """Converts mono PCM16 frames from `in_rate` to `out_rate` (a cubic spline per frame)."""

    _what = "resampler"

    def __init__(self, in_rate: int, out_rate: int) -> None:
        _lib().resampler_create.check(inRate=in_rate, outRate=out_rate)
        if in_rate <= 0 or out_rate <= 0:
            raise ValueError("rates must be positive")
        handle = _lib().resampler_create(in_rate, 0, out_rate, 0)
        if not handle:
            raise ValueError(f"no resampler from {in_rate} to {out_rate} Hz")
        self.in_rate = in_rate
        self.out_rate = out_rate
        super().__init__(handle, _lib().resampler_delete)

    def output_count(self, input_count: int) -> int:
        """The default output length of a frame: input_count * out_rate // in_rate."""
        return input_count * self.out_rate // self.in_rate

    def process(self, frame: Any, count: Optional[int] = None, out: Optional[Any] = None) -> Any:
        """Resamples one frame into `count` samples (default :meth:`output_count`,
        exact integer arithmetic); returns the int16 samples written."""
        arr = input_array(frame, name="frame")
        n = self.output_count(len(arr)) if count is None else count
        _lib().resampler_process.check(inputCount=len(arr), outputCount=n)
        if n < 0:
            raise ValueError("count must be 0 or more")
        if n == 0:
            return output_array(out, 0)[1]()[:0]
        work, commit = output_array(out, n)
        written = ctypes.c_int32(n)
        with self._lock:
            _lib().resampler_process(self._live(), pointer(arr), len(arr), pointer(work), ctypes.byref(written))
        if written.value != n:
            raise MemoryError("resampler_process wrote nothing (exhausted memory or an unusable count)")
        return commit()[:n]


# ---- Process-wide instances ----------------------------------------------------

_instances_lock = threading.Lock()
_claimed: set = set()


def _claim(kind: str) -> None:
    """Marks the process-wide `kind` as owned until _unclaim (run by the owner's release)."""
    with _instances_lock:
        if kind in _claimed:
            raise BusyError(
                f"libdravikclient has one {kind} per process and another object owns it; close that one first"
            )
        _claimed.add(kind)


def _unclaim(kind: str) -> None:
    with _instances_lock:
        _claimed.discard(kind)


class EchoCanceller(NativeObject):
    """The library's one echo canceller (speexdsp), for frames of `frame_size`
    samples and an echo tail of `filter_length` samples.

    The C API keeps a single canceller per loaded library; this object owns
    it. Opening a second one while the first is open raises
    :class:`BusyError`; closing releases the native instance."""

    _what = "echo canceller"

    def __init__(self, frame_size: int, filter_length: int) -> None:
        lib = _lib()  # loaded before the claim, which only a release gives back
        lib.init_echocancellation.check(filterLength=filter_length, frameSize=frame_size)
        if frame_size <= 0 or filter_length <= 0:
            raise ValueError("frame_size and filter_length must be positive")
        _claim("echo canceller")
        if lib.init_echocancellation(filter_length, frame_size) != 1:
            _unclaim("echo canceller")
            raise MemoryError("speexdsp made no echo canceller")
        self.frame_size = frame_size
        self.filter_length = filter_length

        def release(_: Any) -> None:
            _lib().exit_echocancellation()
            _unclaim("echo canceller")

        super().__init__(True, release)

    def cancel(self, played: Any, captured: Any, out: Optional[Any] = None) -> Any:
        """The captured frame with the echo of the played frame removed (adapts on every call)."""
        p = input_array(played, name="played")
        c = input_array(captured, name="captured")
        if len(p) != self.frame_size or len(c) != self.frame_size:
            raise ValueError(f"frames must hold exactly {self.frame_size} samples")
        work, commit = output_array(out, self.frame_size)
        with self._lock:
            self._live()
            _lib().echo_cancel(pointer(p), pointer(c), pointer(work))
        return commit()


class NoiseSuppressor(NativeObject):
    """The library's one noise suppressor (speexdsp's preprocessor), for frames
    of `frame_size` samples at `sample_rate`. One per process, as
    :class:`EchoCanceller`."""

    _what = "noise suppressor"

    def __init__(self, frame_size: int, sample_rate: int) -> None:
        lib = _lib()
        lib.init_denoise.check(frameSize=frame_size, sampleRate=sample_rate)
        if frame_size <= 0 or sample_rate <= 0:
            raise ValueError("frame_size and sample_rate must be positive")
        _claim("noise suppressor")
        if lib.init_denoise(frame_size, sample_rate) != 0:
            _unclaim("noise suppressor")
            raise MemoryError("speexdsp made no noise suppressor")
        self.frame_size = frame_size
        self.sample_rate = sample_rate

        def release(_: Any) -> None:
            _lib().exit_denoise()
            _unclaim("noise suppressor")

        super().__init__(True, release)

    def process(self, frame: Any) -> Any:
        """A denoised copy of the frame."""
        arr = input_array(frame, name="frame")
        return self.process_inplace(arr.copy())

    def process_inplace(self, frame: Any) -> Any:
        """Denoises a frame in place (numpy int16 array; copied through when not C-contiguous)."""
        if len(frame) != self.frame_size:
            raise ValueError(f"frames must hold exactly {self.frame_size} samples")
        work, commit = output_array(frame, self.frame_size, name="frame")
        with self._lock:
            self._live()
            _lib().denoise(pointer(work))
        return commit()
