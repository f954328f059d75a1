"""Python bindings of the dravik audio libraries.

Every exported C function is declared (``dravik.native``); the classes below
own their native objects (close them, or use ``with``; garbage collection
closes what is left)::

    Cipher            packet cipher (bytes in, bytes out)
    MixingQueue       mixing queue and its Speaker objects
    Filter, Resampler biquad filter, spline resampler
    EchoCanceller, NoiseSuppressor   the library's process-wide instances
    SampleQueue       PCM16 FIFO
    Sound             devices and capture/playback streams
    simulation        simulated devices

numpy is needed by the sample APIs only; it is imported on first use. An
integer argument beyond the range of the C type it is handed to raises
IntegerRangeError (an OverflowError and a ValueError) before any C call.
"""

from __future__ import annotations

from . import _native as native
from . import dsp, simulation
from .cipher import Cipher
from .dsp import EchoCanceller, Filter, NoiseSuppressor, Resampler
from .errors import (
    BusyError,
    CipherError,
    ClosedError,
    DravikError,
    IntegerRangeError,
    PlatformError,
    SoundError,
)
from .mixing import MixingQueue, Speaker
from .sound import CaptureStream, Device, DeviceRecord, PlaybackStream, SampleQueue, Sound

__version__ = "1.0.0"

__all__ = [
    "Cipher",
    "CipherError",
    "ClosedError",
    "DravikError",
    "BusyError",
    "IntegerRangeError",
    "SoundError",
    "PlatformError",
    "MixingQueue",
    "Speaker",
    "Filter",
    "Resampler",
    "EchoCanceller",
    "NoiseSuppressor",
    "SampleQueue",
    "Sound",
    "Device",
    "DeviceRecord",
    "CaptureStream",
    "PlaybackStream",
    "dsp",
    "simulation",
    "native",
]
