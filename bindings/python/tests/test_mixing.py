"""The mixing queue and its speakers."""

from __future__ import annotations

import gc

import numpy as np
import pytest

import dravik


def test_three_speakers_mixed_with_saturation() -> None:
    with dravik.MixingQueue(4800) as queue:
        alice, bob, carol = queue.add_speaker(1), queue.add_speaker(2), queue.add_speaker(3)
        assert queue.speakers == 3
        alice.enqueue(np.full(960, 20000, dtype=np.int16))
        bob.enqueue(np.full(960, 20000, dtype=np.int16))
        carol.enqueue(np.full(480, -30000, dtype=np.int16))
        mix = queue.dequeue(960)
        assert mix.dtype == np.int16 and mix.shape == (960,)
        # Newest first, clamped after each speaker: carol (-30000), bob (-10000), alice (10000)
        # for the first 480; then bob + alice = 40000, clamped to 32767.
        assert (mix[:480] == 10000).all()
        assert (mix[480:] == 32767).all()
        # Everything was consumed; the next read is silence.
        assert not queue.dequeue(960).any()


def test_order_of_speakers_decides_a_saturating_mix() -> None:
    with dravik.MixingQueue(16) as queue:
        first = queue.add_speaker()
        second = queue.add_speaker()
        first.enqueue([30000])
        second.enqueue([30000])
        third = queue.add_speaker()
        third.enqueue([-30000])
        # third (newest) -30000, second -> 0, first -> 30000
        assert queue.dequeue(1)[0] == 30000


def test_dequeue_into_buffers() -> None:
    with dravik.MixingQueue(100) as queue:
        speaker = queue.add_speaker()
        speaker.enqueue(np.arange(10, dtype=np.int16))
        out = np.empty(10, dtype=np.int16)
        assert queue.dequeue(10, out=out) is out
        assert (out == np.arange(10)).all()
        speaker.enqueue(np.arange(10, dtype=np.int16))
        strided = np.zeros(20, dtype=np.int16)[::2]
        queue.dequeue(10, out=strided)
        assert (strided == np.arange(10)).all()
        with pytest.raises(TypeError):
            speaker.enqueue(np.zeros(4, dtype=np.float32))
        with pytest.raises(ValueError):
            speaker.enqueue([40000])


def test_removed_speaker_raises_instead_of_touching_freed_memory() -> None:
    queue = dravik.MixingQueue(100)
    a, b = queue.add_speaker(), queue.add_speaker()
    a.close()
    a.close()
    with pytest.raises(dravik.ClosedError):
        a.enqueue([1])
    assert queue.speakers == 1
    b.enqueue([5])
    assert queue.dequeue(1)[0] == 5
    queue.close()
    queue.close()
    # Closing the queue removed b first.
    assert b.closed
    with pytest.raises(dravik.ClosedError):
        b.enqueue([1])
    b.close()
    with pytest.raises(dravik.ClosedError):
        queue.dequeue(1)
    with pytest.raises(dravik.ClosedError):
        queue.add_speaker()


def test_garbage_collection_closes() -> None:
    queue = dravik.MixingQueue(100)
    speaker = queue.add_speaker()
    cell = speaker._cell
    del speaker
    gc.collect()
    assert cell[0] is None and queue.speakers == 0
    qcell = queue._cell
    queue.add_speaker()  # dropped at once, removed on collection
    del queue
    gc.collect()
    assert qcell[0] is None


def test_buffers_are_passed_without_a_copy_when_they_can_be() -> None:
    from dravik import _buffers

    contiguous = np.arange(8, dtype=np.int16)
    assert _buffers.input_array(contiguous) is contiguous
    strided = np.arange(16, dtype=np.int16)[::2]
    copied = _buffers.input_array(strided)
    assert copied is not strided and copied.flags.c_contiguous and (copied == strided).all()
    assert _buffers.input_array([1, -2, 3]).dtype == np.int16
    with pytest.raises(ValueError):
        _buffers.input_array(np.zeros((2, 2), dtype=np.int16))
    out, commit = _buffers.output_array(contiguous, 8)
    assert out is contiguous and commit() is contiguous
    with pytest.raises(ValueError):
        _buffers.output_array(np.zeros(4, dtype=np.int16), 8)
