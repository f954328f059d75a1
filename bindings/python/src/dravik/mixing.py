"""The mixing queue (dravikclient/audioqueue.h): one ring per remote speaker,
read as one saturated mix."""

from __future__ import annotations

from typing import Any, Dict, List, Optional

from . import _buffers, _native
from ._resource import NativeObject
from .errors import ClosedError

__all__ = ["MixingQueue", "Speaker"]


class _Speakers:
    """The live speakers of one queue, shared with the finalizers (never with the objects)."""

    def __init__(self) -> None:
        self.cells: Dict[int, List[Any]] = {}

    def release_queue(self, queue: int) -> None:
        lib = _native.client()
        for handle, cell in list(self.cells.items()):
            cell[0] = None
            lib.audioqueue_userRemove(queue, handle)
        self.cells.clear()
        lib.audioqueue_delete(queue)


class MixingQueue(NativeObject):
    """A mixing queue whose speakers each hold up to `capacity` samples.

    Closing the queue (or leaving its ``with`` block) removes its speakers
    first, then releases the queue; their :class:`Speaker` objects are closed
    with it. Calls on a queue and its speakers are serialised by one lock.
    """

    _what = "mixing queue"

    def __init__(self, capacity: int) -> None:
        lib = _native.client()
        lib.audioqueue_create.check(capacity=capacity)
        if capacity < 0:
            raise ValueError("capacity must be 0 or more")
        handle = lib.audioqueue_create(capacity)
        if not handle:
            raise MemoryError("audioqueue_create failed")
        self.capacity = capacity
        self._speakers = _Speakers()
        super().__init__(handle, self._speakers.release_queue)

    def add_speaker(self, user_id: int = 0) -> "Speaker":
        """A new speaker, mixed before the speakers added earlier (newest first)."""
        with self._lock:
            queue = self._live()
            handle = _native.client().audioqueue_userAdd(queue, user_id)
            if not handle:
                raise MemoryError("audioqueue_userAdd failed")
            return Speaker(self, handle, user_id)

    @property
    def speakers(self) -> int:
        """Number of speakers on the queue."""
        return len(self._speakers.cells)

    def dequeue(self, count: int, out: Optional[Any] = None) -> Any:
        """The next `count` mixed samples (numpy int16): zeros, plus every
        speaker's next samples, clamped after each speaker. Written into
        `out` when given (without a copy when it is C-contiguous int16)."""
        _native.client().audioqueue_dequeue.check(count=count)
        if count < 0:
            raise ValueError("count must be 0 or more")
        arr, commit = _buffers.output_array(out, count)
        with self._lock:
            queue = self._live()
            _native.client().audioqueue_dequeue(queue, _buffers.pointer(arr), count)
        return commit()


class Speaker(NativeObject):
    """One speaker of a :class:`MixingQueue`. Closing it removes it from the
    queue; a closed speaker (or one whose queue is closed) raises
    :class:`ClosedError` instead of touching freed memory."""

    _what = "speaker"

    def __init__(self, queue: MixingQueue, handle: int, user_id: int) -> None:
        # Only MixingQueue.add_speaker makes speakers.
        self.queue = queue
        self.user_id = user_id
        speakers = queue._speakers
        queue_cell = queue._cell

        def remove(speaker: int) -> None:
            q = queue_cell[0]
            if q is not None and speakers.cells.pop(speaker, None) is not None:
                _native.client().audioqueue_userRemove(q, speaker)

        super().__init__(handle, remove, lock=queue._lock)
        speakers.cells[handle] = self._cell

    def enqueue(self, samples: Any) -> None:
        """Appends PCM16 samples (numpy int16, or anything numpy turns into
        in-range integers); what exceeds the ring's room is dropped."""
        arr = _buffers.input_array(samples)
        with self._lock:
            speaker = self._live()
            queue = self.queue._cell[0]
            if queue is None:  # pragma: no cover - the speaker cell is cleared first
                raise ClosedError("the speaker's queue is closed")
            _native.client().audioqueue_enqueue(queue, speaker, _buffers.pointer(arr), len(arr))

    def remove(self) -> None:
        """Same as :meth:`close`."""
        self.close()
