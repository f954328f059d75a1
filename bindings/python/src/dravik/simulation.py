"""Simulated sound devices (dravikplatform/simulation.h), for tests and for
hosts on machines without sound hardware.

Declaring a simulated device makes the platform serve simulated devices only;
:func:`reset` (or leaving a :class:`SimulatedDevices` block) removes them and
the machine's own devices come back. Declarations take effect at the next
enumeration (:class:`dravik.Sound` or :meth:`dravik.Sound.refresh`).
"""

from __future__ import annotations

import ctypes
from typing import Any, NamedTuple, Optional

from . import _native
from ._buffers import input_array, numpy, pointer
from ._ranges import new_structure
from .errors import PlatformError

__all__ = [
    "MANUAL",
    "THREAD",
    "SimulatedDevices",
    "StreamFormat",
    "add_device",
    "reset",
    "set_clock",
    "step",
    "feed_silence",
    "feed_signal",
    "feed_loopback",
    "read_playback",
    "stream_format",
    "frames_captured",
    "frames_played",
    "playback_dropped",
    "inject_fault",
    "clear_faults",
    "set_stream_buffers",
]

MANUAL = 0
THREAD = 1


def _plat() -> Any:
    return _native.platform()


def _check(call: str, status: int) -> None:
    if status != 0:
        plat = _plat()
        raise PlatformError(
            call,
            status,
            plat.plat_status_error_string(status).decode(errors="replace"),
            plat.plat_status_comment_string(status).decode(errors="replace"),
        )


def add_device(name: str, uid: str, device_id: int, inputs: int = 0, outputs: int = 0) -> None:
    """Appends a device with `inputs` capture and `outputs` playback channels (id non-zero, unused)."""
    _check(
        "dravik_sim_add_device",
        _plat().dravik_sim_add_device(name.encode(), uid.encode(), device_id, inputs, outputs),
    )


def set_stream_buffers(device_id: int, capture: bool, buffers: int) -> None:
    _check("dravik_sim_set_stream_buffers", _plat().dravik_sim_set_stream_buffers(device_id, int(capture), buffers))


def reset() -> None:
    """Removes every simulated device, fault, feed and recording; selects the manual clock.
    PlatformError (busy) while a simulated stream runs."""
    _check("dravik_sim_reset", _plat().dravik_sim_reset())


def set_clock(clock: int, multiple: int = 1) -> None:
    """MANUAL (streams advance by :func:`step`) or THREAD (an I/O thread per stream at `multiple` x real time)."""
    _plat().dravik_sim_set_clock(clock, multiple)


def step(device_id: int, capture: bool, frames: int) -> None:
    """Manual clock: runs one period of `frames` frames of the stream on the device."""
    _check("dravik_sim_step", _plat().dravik_sim_step(device_id, int(capture), frames))


def feed_silence(device_id: int) -> None:
    _check("dravik_sim_feed_silence", _plat().dravik_sim_feed_silence(device_id))


def feed_signal(device_id: int, samples: Any, loop: bool = False) -> None:
    """Capture on the device plays `samples` (copied) from each stream start, repeated when `loop`."""
    arr = input_array(samples)
    _check("dravik_sim_feed_signal", _plat().dravik_sim_feed_signal(device_id, pointer(arr), len(arr), int(loop)))


def feed_loopback(device_id: int, source: int) -> None:
    """Capture on the device plays what playback device `source` receives."""
    _check("dravik_sim_feed_loopback", _plat().dravik_sim_feed_loopback(device_id, source))


def read_playback(device_id: int, max_samples: int = 1 << 20) -> Any:
    """Takes up to `max_samples` of what the playback device received (first channel, oldest first)."""
    _plat().dravik_sim_read_playback.check(id=device_id, max=max_samples)
    np = numpy()
    out = np.zeros(max_samples, dtype=np.int16)
    n = _plat().dravik_sim_read_playback(device_id, pointer(out), max_samples)
    return out[:n].copy() if n < max_samples // 2 else out[:n]


class StreamFormat(NamedTuple):
    sample_rate: float
    format_id: int
    format_flags: int
    bytes_per_frame: int
    channels: int
    bits_per_channel: int


def stream_format(device_id: int, capture: bool) -> Optional[StreamFormat]:
    """The client format of the running stream, or None when none runs."""
    fmt = _native.PlatStreamFormat()
    status = _plat().dravik_sim_stream_format(device_id, int(capture), ctypes.byref(fmt))
    if status != 0:
        return None
    return StreamFormat(
        fmt.mSampleRate, fmt.mFormatID, fmt.mFormatFlags, fmt.mBytesPerFrame, fmt.mChannelsPerFrame, fmt.mBitsPerChannel
    )


def frames_captured(device_id: int) -> int:
    return int(_plat().dravik_sim_frames_captured(device_id))


def frames_played(device_id: int) -> int:
    return int(_plat().dravik_sim_frames_played(device_id))


def playback_dropped(device_id: int) -> int:
    return int(_plat().dravik_sim_playback_dropped(device_id))


def inject_fault(call: str, *, status: int = -50, property: int = 0, skip: int = 0, times: int = 1) -> None:
    """Makes calls of the platform function `call` fail with `status` (after `skip` successes, `times` times; -1: always)."""
    name = call.encode()
    fault = new_structure(
        _native.DravikSimFault,
        "dravik_sim_inject_fault",
        call=name,
        property=property,
        status=status,
        skip=skip,
        times=times,
    )
    _check("dravik_sim_inject_fault", _plat().dravik_sim_inject_fault(ctypes.byref(fault)))


def clear_faults() -> None:
    _plat().dravik_sim_clear_faults()


class SimulatedDevices:
    """``with SimulatedDevices() as sim:`` starts from an empty simulated
    platform and resets it again at the end (after streams have stopped)."""

    def __enter__(self) -> "SimulatedDevices":
        reset()
        return self

    def __exit__(self, *exc: object) -> None:
        reset()

    add_device = staticmethod(add_device)
    feed_signal = staticmethod(feed_signal)
    feed_loopback = staticmethod(feed_loopback)
    feed_silence = staticmethod(feed_silence)
    set_clock = staticmethod(set_clock)
    step = staticmethod(step)
    read_playback = staticmethod(read_playback)
