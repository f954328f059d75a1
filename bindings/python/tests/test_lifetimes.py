"""Every object closes twice without harm, and handles are full 64-bit values."""

from __future__ import annotations

import ctypes
import threading

import numpy as np
import pytest

import dravik
from dravik import _native


def make_every_object() -> list:
    objects: list = []
    objects.append(dravik.Cipher(bytes(32)))
    queue = dravik.MixingQueue(100)
    objects += [queue.add_speaker(1), queue]
    objects.append(dravik.Filter.lowpass(1000, 16000))
    objects.append(dravik.Resampler(8000, 16000))
    objects.append(dravik.SampleQueue(100))
    objects.append(dravik.EchoCanceller(160, 1024))
    objects.append(dravik.NoiseSuppressor(160, 8000))
    return objects


def test_every_object_closes_twice(simulated: None) -> None:
    objects = make_every_object()
    dravik.simulation.add_device("Headset", "uid-headset", 13, 1, 1)
    sound = dravik.Sound()
    objects += [sound.open_capture("uid-headset"), sound.open_playback("uid-headset"), sound]
    for obj in objects:
        obj.close()
        obj.close()
        assert obj.closed
    for obj in objects:  # and again, in the other order
        obj.close()
    # A second round of every object works: nothing was left claimed or leaked.
    for obj in make_every_object():
        with obj:
            pass


def test_sample_queue() -> None:
    with dravik.SampleQueue(4) as fifo:
        fifo.enqueue(np.arange(1, 7, dtype=np.int16))  # 5 and 6 are dropped
        assert len(fifo) == 4
        assert list(fifo.dequeue(6)) == [1, 2, 3, 4, 0, 0]
    with pytest.raises(dravik.ClosedError):
        len(fifo)


def test_handles_created_on_a_thread_are_full_64_bit_values() -> None:
    """From a thread, glibc serves allocations from an mmap'd arena at high
    addresses; a handle declared as int would come back truncated and
    sign-extended (e.g. 0xffffffffa0000ba0)."""
    results: dict = {}

    def worker() -> None:
        queues = []
        try:
            # Force many allocations until the queue records sit above 4 GiB.
            for _ in range(20000):
                queue = dravik.MixingQueue(8)
                queues.append(queue)
                if queue._cell[0] > 0xFFFFFFFF:
                    break
            queue = queues[-1]
            handle = queue._cell[0]
            results["handle"] = handle
            speaker = queue.add_speaker(7)
            results["speaker"] = speaker._cell[0]
            speaker.enqueue(np.array([1234, -1234], dtype=np.int16))
            results["mix"] = list(queue.dequeue(2))
            # The raw call returns the same full value through its int64_t result.
            raw = _native.client().audioqueue_create(8)
            results["raw"] = raw
            _native.client().audioqueue_delete(raw)
        finally:
            for q in queues:
                q.close()

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    handle = results["handle"]
    assert handle > 0xFFFFFFFF, hex(handle)
    assert results["speaker"] > 0xFFFFFFFF
    assert results["raw"] > 0xFFFFFFFF
    # A 32-bit int would not have held it.
    assert ctypes.c_int(handle).value != handle
    assert ctypes.c_int64(handle).value == handle
    assert results["mix"] == [1234, -1234]
    assert _native.client().audioqueue_create.restype is ctypes.c_int64
