"""The sound library (libdravikmacaudio): sample FIFOs, devices, capture and
playback streams. Sample buffers are numpy int16 arrays (imported on first use).

The library keeps one device registry and one capture and one playback
stream per process; :class:`Sound` owns them, so one :class:`Sound` may be
open at a time. The library prints a line on standard output for every event
("Audio error: ..." for failures); the bindings raise :class:`SoundError`
where it returns failure.
"""

from __future__ import annotations

import ctypes
import threading
from typing import Any, List, NamedTuple, Optional, Union

from . import _buffers, _native
from ._buffers import input_array, output_array, pointer
from ._resource import NativeObject
from .errors import BusyError, ClosedError, SoundError

__all__ = [
    "SampleQueue",
    "Sound",
    "Device",
    "DeviceRecord",
    "CaptureStream",
    "PlaybackStream",
    "platform_device_ids",
    "QUEUE_SIZE",
    "FRAMESIZE",
]

QUEUE_SIZE = 100000  # as the library's QUEUE_SIZE; checked against it in the tests
FRAMESIZE = 512


def _lib() -> Any:
    return _native.macaudio()


# ---- Sample FIFO ------------------------------------------------------------


class SampleQueue(NativeObject):
    """A fixed ring of `capacity` PCM16 samples: a full queue drops what does
    not fit, a short read is padded with zeros. Calls are serialised by the
    object's lock (the native FIFO takes none)."""

    _what = "sample queue"

    def __init__(self, capacity: int = QUEUE_SIZE) -> None:
        _lib().queue_create.check(capacity=capacity)
        if capacity < 0:
            raise ValueError("capacity must be 0 or more")
        handle = _lib().queue_create(capacity)
        if not handle:
            raise MemoryError("queue_create failed")
        self.capacity = capacity
        super().__init__(handle, _lib().queue_delete)

    def enqueue(self, samples: Any) -> None:
        arr = input_array(samples)
        with self._lock:
            _lib().queue_enqueue(self._live(), pointer(arr), len(arr))

    def dequeue(self, count: int, out: Optional[Any] = None) -> Any:
        """The oldest `count` samples, zeros after what the queue held."""
        _lib().queue_dequeue.check(count=count)
        if count < 0:
            raise ValueError("count must be 0 or more")
        work, commit = output_array(out, count)
        with self._lock:
            _lib().queue_dequeue(self._live(), pointer(work), count)
        return commit()

    def __len__(self) -> int:
        with self._lock:
            return int(_lib().queue_getLength(self._live()))


# ---- Devices ----------------------------------------------------------------


class Device(NamedTuple):
    """A device of the registry in one direction: display name and UID (streams open by UID)."""

    name: str
    uid: str


class DeviceRecord(NamedTuple):
    """What sound_getDeviceInfo reports for one platform device and direction."""

    device_id: int
    name: str
    uid: str


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("utf-8", errors="replace")


def platform_device_ids() -> List[int]:
    """The platform's device ids, in the platform's order."""
    plat = _native.platform()
    prop = int.from_bytes(b"dev#", "big")
    size = ctypes.c_uint32(0)
    if plat.plat_hardware_get_property_info(prop, ctypes.byref(size), None) != 0:
        return []
    count = size.value // 4
    ids = (ctypes.c_uint32 * max(count, 1))()
    size.value = 4 * count
    if plat.plat_hardware_get_property(prop, ctypes.byref(size), ids) != 0:
        return []
    return list(ids[: size.value // 4])


_sound_lock = threading.Lock()
_sound_open = [False]


class Sound(NativeObject):
    """The sound library, from sound_init to sound_cleanup.

    Opening enumerates the devices; :attr:`capture_devices` and
    :attr:`playback_devices` list them in the platform's order (the library's
    own index 0 is the platform's last device; the bindings hide that).
    :meth:`open_capture` / :meth:`open_playback` open, set up (mono PCM16)
    and start a stream. Closing stops the streams and ends the library.
    """

    _what = "sound library"

    def __init__(self) -> None:
        lib = _lib()  # loaded before the claim, which only a release gives back
        with _sound_lock:
            if _sound_open[0]:
                raise BusyError("the sound library is process-wide and another Sound is open; close it first")
            _sound_open[0] = True
        lib.sound_init()
        self._streams: List[List[Any]] = []  # cells of the open streams
        self._capture: List[Device] = []
        self._playback: List[Device] = []
        streams = self._streams

        def release(_: Any) -> None:
            for cell in streams:
                stop, cell[0] = cell[0], None
                if stop is not None:
                    stop()
            streams.clear()
            _lib().sound_cleanup()
            with _sound_lock:
                _sound_open[0] = False

        super().__init__(True, release)
        self.refresh()

    # -- registry

    def refresh(self) -> None:
        """Enumerates the platform's devices again (the library lists each again, newest first)."""
        with self._lock:
            self._live()
            lib = _lib()
            before_in, before_out = lib.sound_getRecordDeviceCount(), lib.sound_getPlaybackDeviceCount()
            lib.sound_enumerateDevices()
            added_in = lib.sound_getRecordDeviceCount() - before_in
            added_out = lib.sound_getPlaybackDeviceCount() - before_out
            self._capture = self._read(lib.sound_getRecordDeviceName, added_in)
            self._playback = self._read(lib.sound_getPlaybackDeviceName, added_out)

    @staticmethod
    def _read(get: Any, count: int) -> List[Device]:
        # The newest `count` records, at indices 0..count-1, run from the
        # platform's last device to its first.
        name = ctypes.create_string_buffer(_native.TEXT_FIELD_BYTES)
        uid = ctypes.create_string_buffer(_native.TEXT_FIELD_BYTES)
        out = []
        for index in range(count):
            name.value = b""
            uid.value = b""
            get(name, uid, index)
            out.append(Device(_text(name.raw), _text(uid.raw)))
        out.reverse()
        return out

    @property
    def capture_devices(self) -> List[Device]:
        with self._lock:
            self._live()
            return list(self._capture)

    @property
    def playback_devices(self) -> List[Device]:
        with self._lock:
            self._live()
            return list(self._playback)

    def device_info(self, device_id: int, capture: bool) -> Optional[DeviceRecord]:
        """sound_getDeviceInfo for one platform device id and direction (None when
        the device has no channels that way). The native record is released
        here: its uidRef through libdravikplatform, the record with free()."""
        with self._lock:
            self._live()
            record = _lib().sound_getDeviceInfo(device_id, 1 if capture else 0)
            if not record:
                return None
            try:
                info = record.contents
                return DeviceRecord(int(info.deviceId), _text(bytes(info.name)), _text(bytes(info.uid)))
            finally:
                _native.platform().plat_release(record.contents.uidRef)
                _native.free(ctypes.cast(record, ctypes.c_void_p).value)

    # -- streams

    @staticmethod
    def _uid(device: Union[Device, DeviceRecord, str]) -> str:
        return device if isinstance(device, str) else device.uid

    def open_capture(self, device: Union[Device, DeviceRecord, str], sample_rate: int = 16000) -> "CaptureStream":
        """Opens the capture device (by UID), sets it up for mono PCM16 at
        `sample_rate` and starts recording."""
        return CaptureStream(self, self._uid(device), sample_rate)

    def open_playback(self, device: Union[Device, DeviceRecord, str], sample_rate: int = 16000) -> "PlaybackStream":
        """Opens the playback device (by UID), sets it up for mono PCM16 at
        `sample_rate` and starts playing."""
        return PlaybackStream(self, self._uid(device), sample_rate)


class _Stream(NativeObject):
    _direction = ""

    def __init__(self, sound: Sound, uid: str, sample_rate: int, capture: bool) -> None:
        lib = _lib()
        setup = lib.sound_setupRecordDevice if capture else lib.sound_setupPlaybackDevice
        setup.check(sampleRate=sample_rate)
        if sample_rate <= 0:
            raise ValueError("sample_rate must be positive")
        self.sound = sound
        self.uid = uid
        self.sample_rate = sample_rate
        with sound._lock:
            sound._live()
            for cell in sound._streams:
                if cell[0] is not None and getattr(cell[0], "capture", None) is capture:
                    raise BusyError(f"a {self._direction} stream is open; close it first")
            devices = sound._capture if capture else sound._playback
            if uid not in [d.uid for d in devices]:
                raise SoundError(f"no {self._direction} device with UID {uid!r}")
            encoded = uid.encode("utf-8")
            if capture:
                ok = lib.sound_initRecord(encoded) and lib.sound_setupRecordDevice(sample_rate, 16, 1)
                ok = ok and lib.sound_record()
                stop = lib.sound_exitRecord
            else:
                ok = lib.sound_initPlayback(encoded) and lib.sound_setupPlaybackDevice(sample_rate, 16, 1)
                ok = ok and lib.sound_play()
                stop = lib.sound_exitPlayback
            if not ok:
                stop()
                raise SoundError(f"cannot start the {self._direction} stream on {uid!r} (see standard output)")

            def stop_stream() -> None:
                stop()

            stop_stream.capture = capture  # type: ignore[attr-defined]
            cell = [stop_stream]
            sound._streams.append(cell)

            def release(_: Any) -> None:
                fn, cell[0] = cell[0], None
                if fn is not None:
                    fn()
                if cell in sound._streams:
                    sound._streams.remove(cell)

            super().__init__(True, release, lock=sound._lock)
            self._stream_cell = cell

    def _check(self) -> None:
        self._live()
        if self._stream_cell[0] is None:  # pragma: no cover - closed with its Sound
            raise ClosedError(f"this {self._what} is closed")

    @property
    def closed(self) -> bool:
        return self._cell[0] is None or self._stream_cell[0] is None


class CaptureStream(_Stream):
    """A running capture stream; :meth:`read` takes the oldest captured samples."""

    _what = "capture stream"
    _direction = "capture"

    def __init__(self, sound: Sound, uid: str, sample_rate: int) -> None:
        super().__init__(sound, uid, sample_rate, True)

    @property
    def available(self) -> int:
        """Captured samples waiting."""
        with self._lock:
            self._check()
            return int(_lib().sound_getRecordBufferlen())

    def read(self, count: int, out: Optional[Any] = None) -> Any:
        """The oldest `count` captured samples (zeros where too few were captured)."""
        _lib().sound_inputData.check(count=count)
        if count < 0:
            raise ValueError("count must be 0 or more")
        work, commit = output_array(out, count)
        with self._lock:
            self._check()
            _lib().sound_inputData(pointer(work), count)
        return commit()


class PlaybackStream(_Stream):
    """A running playback stream; :meth:`write` queues samples to play."""

    _what = "playback stream"
    _direction = "playback"

    def __init__(self, sound: Sound, uid: str, sample_rate: int) -> None:
        super().__init__(sound, uid, sample_rate, False)

    @property
    def queued(self) -> int:
        """Samples waiting to play."""
        with self._lock:
            self._check()
            return int(_lib().sound_getPlayBufferlen())

    def write(self, samples: Any) -> None:
        """Queues samples for playback; what exceeds the FIFO's room is dropped."""
        arr = input_array(samples)
        with self._lock:
            self._check()
            _lib().sound_outputData(pointer(arr), len(arr))
