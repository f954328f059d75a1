"""Integers beyond the range of their C type are refused before any C call.

ctypes keeps the low bits of an integer it converts, so without the checks
``MixingQueue(2**32 + 4)`` would hold 4 samples. The first tests run over every
declared function, from the prototypes: a function added to ``_signatures.py``
is covered without a new line here. The others run over every public
function and method that takes an integer; a new one fails
``test_every_public_integer_parameter_is_in_the_table`` until it is added.
"""

from __future__ import annotations

import ctypes
import gc
import inspect
import re
import tracemalloc
from types import SimpleNamespace
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Tuple

import numpy as np
import pytest

import dravik
from dravik import _native, _ranges, cipher, dsp, errors, mixing, simulation, sound
from dravik._cdecl import parameter_names
from dravik._signatures import FUNCTIONS

LIBRARIES = ("dravikclient", "dravikmacaudio", "dravikplatform")
# Values that wrapped silently before: a count of 2**31, one below the int32_t
# range, and a capacity of 2**40.
WRAPPED = (2**31, -(2**31) - 1, 2**40)


def out_of_range(ctype: Any) -> List[int]:
    """Just below and just above the type's range, and those of WRAPPED outside it."""
    low, high = _ranges.integer_range(ctype)
    return sorted({low - 1, high + 1} | {v for v in WRAPPED if not low <= v <= high})


class Parameter(NamedTuple):
    index: int
    name: str
    ctype: Any
    pointer: bool  # points to the integer (checked by check(), not by a call)


def integer_parameters(library: str, function: str) -> List[Parameter]:
    (proto,) = [p for p in _native.prototypes(library) if p.name == function]
    names = parameter_names(FUNCTIONS[library])[function]
    out = []
    for index, (name, c_type) in enumerate(zip(names, proto.params)):
        ctype = _native.ctype_of(c_type)
        if _ranges.integer_range(ctype):
            out.append(Parameter(index, name, ctype, False))
        elif isinstance(ctype, type) and issubclass(ctype, ctypes._Pointer) and _ranges.integer_range(ctype._type_):
            out.append(Parameter(index, name, ctype._type_, True))
    return out


FUNCTIONS_WITH_INTEGERS = [
    (library, proto.name)
    for library in LIBRARIES
    for proto in _native.prototypes(library)
    if integer_parameters(library, proto.name)
]


class Recorder:
    """Stands in for a ctypes function: records its calls, calls nothing."""

    def __init__(self, argtypes: Any) -> None:
        self.argtypes = argtypes
        self.calls: List[Tuple[Any, ...]] = []

    def __call__(self, *args: Any) -> None:
        self.calls.append(args)


@pytest.fixture
def recorded(monkeypatch: pytest.MonkeyPatch) -> Callable[[str, str], Tuple[Any, Recorder]]:
    """The library's checked function `name`, its C function replaced by a Recorder."""

    def replace(library: str, name: str) -> Tuple[Any, Recorder]:
        checked = getattr(_native.library(library), name)
        recorder = Recorder(checked.c_function.argtypes)
        monkeypatch.setattr(checked, "c_function", recorder)
        return checked, recorder

    return replace


def arguments(arity: int, params: List[Parameter], changed: Parameter, value: int) -> List[Any]:
    """0 for every integer parameter but `changed`, which gets `value`; None for the others."""
    args: List[Any] = [None] * arity
    for p in params:
        if not p.pointer:
            args[p.index] = 0
    args[changed.index] = value
    return args


@pytest.mark.parametrize("library,function", FUNCTIONS_WITH_INTEGERS, ids=[f for _, f in FUNCTIONS_WITH_INTEGERS])
def test_every_integer_parameter_is_checked_before_the_call(library: str, function: str, recorded: Any) -> None:
    checked, recorder = recorded(library, function)
    params = integer_parameters(library, function)
    arity = len(checked.c_function.argtypes)
    for p in params:
        for value in out_of_range(p.ctype):
            with pytest.raises(dravik.IntegerRangeError, match=rf"^{function}: {p.name} = {value} is outside"):
                checked.check(**{p.name: value})
            if not p.pointer:
                with pytest.raises(dravik.IntegerRangeError, match=rf"^{function}: {p.name} = {value} is outside"):
                    checked(*arguments(arity, params, p, value))
        assert recorder.calls == [], f"{function} was called with {p.name} out of range"
        for value in _ranges.integer_range(p.ctype):
            checked.check(**{p.name: value})
            if not p.pointer:
                checked(*arguments(arity, params, p, value))
                assert recorder.calls.pop() == tuple(arguments(arity, params, p, value))


def test_a_variadic_argument_is_checked_as_a_c_int(recorded: Any) -> None:
    checked, recorder = recorded("dravikmacaudio", "AudioConverterProc")
    with pytest.raises(dravik.IntegerRangeError, match="argument 3"):
        checked(None, 0, 2**31)
    checked(None, 0, -(2**31), 1.5)
    assert recorder.calls == [(None, 0, -(2**31), 1.5)]


@pytest.mark.parametrize("library", LIBRARIES)
def test_every_declared_function_is_called_through_the_checks(library: str) -> None:
    lib = _native.library(library)
    for proto in _native.prototypes(library):
        checked = getattr(lib, proto.name)
        assert isinstance(checked, _ranges.CheckedFunction), proto.name
        assert checked.c_function is lib.functions[proto.name]
        assert list(checked.parameters) == list(parameter_names(FUNCTIONS[library])[proto.name])


def test_values_that_are_not_python_integers() -> None:
    lib = _native.client()
    lib.audioqueue_create.check(capacity=np.int64(5))
    with pytest.raises(dravik.IntegerRangeError):
        lib.audioqueue_create.check(capacity=np.int64(2**40))
    lib.audioqueue_create.check(capacity=ctypes.c_int32(7))  # sized already
    with pytest.raises(TypeError, match="no parameter 'count'"):
        lib.audioqueue_create.check(count=1)
    # The error is both an OverflowError and the bindings' ValueError.
    with pytest.raises(OverflowError):
        lib.audioqueue_create.check(capacity=2**31)
    with pytest.raises(ValueError):
        lib.audioqueue_create.check(capacity=2**31)


# ---- The public API ------------------------------------------------------------

MIC, SPEAKER = 21, 22


@pytest.fixture
def objects(simulated: None) -> Iterator[SimpleNamespace]:
    """One open object of each kind the table's calls need."""
    simulation.add_device("Mic", "uid-mic", MIC, inputs=1)
    simulation.add_device("Speaker", "uid-speaker", SPEAKER, outputs=1)
    with dravik.Sound() as snd:
        made = SimpleNamespace(
            sound=snd,
            capture=snd.open_capture("uid-mic"),
            queue=dravik.MixingQueue(16),
            sample_queue=dravik.SampleQueue(16),
            filter=dravik.Filter(),
            resampler=dravik.Resampler(8000, 16000),
        )
        yield made
        for o in (made.capture, made.queue, made.sample_queue, made.filter, made.resampler):
            o.close()
    gc.collect()


Call = Callable[[SimpleNamespace, int], Any]
FRAME = np.zeros(16, dtype=np.int16)

# Public parameter -> (where the value goes: "C function: parameter" or
# "Structure.field", the call that hands it on).
PUBLIC: Dict[str, Tuple[str, Call]] = {
    "MixingQueue.__init__.capacity": ("audioqueue_create: capacity", lambda o, v: dravik.MixingQueue(v)),
    "MixingQueue.add_speaker.user_id": ("audioqueue_userAdd: userId", lambda o, v: o.queue.add_speaker(v)),
    "MixingQueue.dequeue.count": ("audioqueue_dequeue: count", lambda o, v: o.queue.dequeue(v)),
    "adjust_volume_db.db": ("adjust_volume_db: db", lambda o, v: dsp.adjust_volume_db(FRAME.copy(), v)),
    "Filter.update.sample_rate": (
        "filter_update: sampleRate",
        lambda o, v: o.filter.update(100, v, lowpass=True),
    ),
    "Filter.lowpass.sample_rate": ("filter_update: sampleRate", lambda o, v: dravik.Filter.lowpass(100, v)),
    "Filter.highpass.sample_rate": ("filter_update: sampleRate", lambda o, v: dravik.Filter.highpass(100, v)),
    "Resampler.__init__.in_rate": ("resampler_create: inRate", lambda o, v: dravik.Resampler(v, 8000)),
    "Resampler.__init__.out_rate": ("resampler_create: outRate", lambda o, v: dravik.Resampler(8000, v)),
    "Resampler.process.count": ("resampler_process: outputCount", lambda o, v: o.resampler.process(FRAME, v)),
    "EchoCanceller.__init__.frame_size": (
        "init_echocancellation: frameSize",
        lambda o, v: dravik.EchoCanceller(v, 1024),
    ),
    "EchoCanceller.__init__.filter_length": (
        "init_echocancellation: filterLength",
        lambda o, v: dravik.EchoCanceller(160, v),
    ),
    "NoiseSuppressor.__init__.frame_size": ("init_denoise: frameSize", lambda o, v: dravik.NoiseSuppressor(v, 8000)),
    "NoiseSuppressor.__init__.sample_rate": ("init_denoise: sampleRate", lambda o, v: dravik.NoiseSuppressor(160, v)),
    "SampleQueue.__init__.capacity": ("queue_create: capacity", lambda o, v: dravik.SampleQueue(v)),
    "SampleQueue.dequeue.count": ("queue_dequeue: count", lambda o, v: o.sample_queue.dequeue(v)),
    "Sound.device_info.device_id": ("sound_getDeviceInfo: deviceId", lambda o, v: o.sound.device_info(v, True)),
    "Sound.open_capture.sample_rate": (
        "sound_setupRecordDevice: sampleRate",
        lambda o, v: o.sound.open_capture("uid-mic", v),
    ),
    "Sound.open_playback.sample_rate": (
        "sound_setupPlaybackDevice: sampleRate",
        lambda o, v: o.sound.open_playback("uid-speaker", v),
    ),
    "CaptureStream.__init__.sample_rate": (
        "sound_setupRecordDevice: sampleRate",
        lambda o, v: dravik.CaptureStream(o.sound, "uid-mic", v),
    ),
    "PlaybackStream.__init__.sample_rate": (
        "sound_setupPlaybackDevice: sampleRate",
        lambda o, v: dravik.PlaybackStream(o.sound, "uid-speaker", v),
    ),
    "CaptureStream.read.count": ("sound_inputData: count", lambda o, v: o.capture.read(v)),
    "add_device.device_id": ("dravik_sim_add_device: id", lambda o, v: simulation.add_device("x", "x", v)),
    "add_device.inputs": (
        "dravik_sim_add_device: inputChannels",
        lambda o, v: simulation.add_device("x", "x", 99, inputs=v),
    ),
    "add_device.outputs": (
        "dravik_sim_add_device: outputChannels",
        lambda o, v: simulation.add_device("x", "x", 99, outputs=v),
    ),
    "set_stream_buffers.device_id": (
        "dravik_sim_set_stream_buffers: id",
        lambda o, v: simulation.set_stream_buffers(v, True, 2),
    ),
    "set_stream_buffers.buffers": (
        "dravik_sim_set_stream_buffers: buffers",
        lambda o, v: simulation.set_stream_buffers(MIC, True, v),
    ),
    "set_clock.clock": ("dravik_sim_set_clock: clock", lambda o, v: simulation.set_clock(v)),
    "set_clock.multiple": ("dravik_sim_set_clock: multiple", lambda o, v: simulation.set_clock(0, v)),
    "step.device_id": ("dravik_sim_step: id", lambda o, v: simulation.step(v, True, 16)),
    "step.frames": ("dravik_sim_step: frames", lambda o, v: simulation.step(MIC, True, v)),
    "feed_silence.device_id": ("dravik_sim_feed_silence: id", lambda o, v: simulation.feed_silence(v)),
    "feed_signal.device_id": ("dravik_sim_feed_signal: id", lambda o, v: simulation.feed_signal(v, FRAME)),
    "feed_loopback.device_id": ("dravik_sim_feed_loopback: id", lambda o, v: simulation.feed_loopback(v, SPEAKER)),
    "feed_loopback.source": ("dravik_sim_feed_loopback: source", lambda o, v: simulation.feed_loopback(MIC, v)),
    "read_playback.device_id": ("dravik_sim_read_playback: id", lambda o, v: simulation.read_playback(v, 16)),
    "read_playback.max_samples": (
        "dravik_sim_read_playback: max",
        lambda o, v: simulation.read_playback(SPEAKER, v),
    ),
    "stream_format.device_id": ("dravik_sim_stream_format: id", lambda o, v: simulation.stream_format(v, True)),
    "frames_captured.device_id": ("dravik_sim_frames_captured: id", lambda o, v: simulation.frames_captured(v)),
    "frames_played.device_id": ("dravik_sim_frames_played: id", lambda o, v: simulation.frames_played(v)),
    "playback_dropped.device_id": ("dravik_sim_playback_dropped: id", lambda o, v: simulation.playback_dropped(v)),
    "inject_fault.status": ("DravikSimFault.status", lambda o, v: simulation.inject_fault("x", status=v)),
    "inject_fault.property": ("DravikSimFault.property", lambda o, v: simulation.inject_fault("x", property=v)),
    "inject_fault.skip": ("DravikSimFault.skip", lambda o, v: simulation.inject_fault("x", skip=v)),
    "inject_fault.times": ("DravikSimFault.times", lambda o, v: simulation.inject_fault("x", times=v)),
}

# Integer parameters that reach no C integer, and why.
NOT_HANDED_TO_C = {
    "Resampler.output_count.input_count": "arithmetic in Python",
    "Cipher.ciphertext_length.plaintext_length": "arithmetic in Python",
    "ciphertext_length.plaintext_length": "arithmetic in Python",
    "ciphertext_length.block_bits": "arithmetic in Python",
    "max_plaintext_length.block_bits": "arithmetic in Python",
    "Cipher.__init__.block_bits": "one of 128, 192 and 256, or ValueError",
    "PlatformError.__init__.status": "an exception's attribute",
    "Speaker.__init__.handle": "made by MixingQueue.add_speaker only",
    "Speaker.__init__.user_id": "made by MixingQueue.add_speaker only",
}


def c_type_of(where: str) -> Any:
    """The ctypes type of the C parameter or structure field a public value goes to."""
    if ":" not in where:
        struct, field = where.split(".")
        return dict((f[0], f[1]) for f in getattr(_native, struct)._fields_)[field]
    function, param = where.split(": ")
    for library in LIBRARIES:
        lib = _native.library(library)
        if hasattr(lib, function):
            ctype, _ = getattr(lib, function).parameters[param]
            return ctype._type_ if _ranges.integer_range(ctype) is None else ctype
    raise AssertionError(f"no C function {function}")


def public_integer_parameters() -> List[str]:
    """'qualified name.parameter' of every public function and method with an int parameter."""
    found = set()

    def visit(obj: Any) -> None:
        if inspect.isclass(obj):
            for name, member in vars(obj).items():
                if name.startswith("_") and name != "__init__":
                    continue
                function = member.__func__ if isinstance(member, (classmethod, staticmethod)) else member
                if inspect.isfunction(function):
                    visit(function)
        elif inspect.isfunction(obj):
            for p in inspect.signature(obj).parameters.values():
                if re.search(r"\bint\b", str(p.annotation)):
                    found.add(f"{obj.__qualname__}.{p.name}")

    for module in (cipher, dsp, errors, mixing, sound, simulation):
        for name in module.__all__:
            visit(getattr(module, name))
    return sorted(found)


def test_every_public_integer_parameter_is_in_the_table() -> None:
    public = set(public_integer_parameters())
    listed = set(PUBLIC) | set(NOT_HANDED_TO_C)
    assert not public - listed, f"public integer parameters missing from PUBLIC: {sorted(public - listed)}"
    assert not listed - public, f"no such public parameters: {sorted(listed - public)}"


PUBLIC_CASES = [(key, value) for key, (where, _) in PUBLIC.items() for value in out_of_range(c_type_of(where))]


@pytest.mark.parametrize("key,value", PUBLIC_CASES, ids=[f"{k}={v}" for k, v in PUBLIC_CASES])
def test_public_integer_out_of_range_is_refused_up_front(key: str, value: int, objects: SimpleNamespace) -> None:
    where, call = PUBLIC[key]
    tracemalloc.start()
    try:
        with pytest.raises(dravik.IntegerRangeError, match=rf"{re.escape(where)} = {value} is outside"):
            call(objects, value)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20, f"{key}={value} allocated {peak} bytes before refusing"


def test_a_refused_integer_leaves_nothing_claimed_or_started(objects: SimpleNamespace) -> None:
    with pytest.raises(dravik.IntegerRangeError):
        dravik.EchoCanceller(160, 2**32)
    dravik.EchoCanceller(160, 1024).close()
    with pytest.raises(dravik.IntegerRangeError):
        dravik.NoiseSuppressor(2**32 + 160, 8000)
    dravik.NoiseSuppressor(160, 8000).close()
    with pytest.raises(dravik.IntegerRangeError):
        objects.sound.open_playback("uid-speaker", 2**32 + 16000)
    objects.sound.open_playback("uid-speaker", 16000).close()
    q = dravik.MixingQueue(4)
    with pytest.raises(dravik.IntegerRangeError):
        q.dequeue(2**32 + 5)
    assert len(q.dequeue(5)) == 5
    q.close()
