"""Devices and streams on simulated devices."""

from __future__ import annotations

import time

import numpy as np
import pytest

import dravik
from dravik import simulation as sim

MIC, SPEAKER, HEADSET = 11, 12, 13


def declare() -> None:
    sim.add_device("Mic", "uid-mic", MIC, inputs=1)
    sim.add_device("Speaker", "uid-speaker", SPEAKER, outputs=2)
    sim.add_device("Headset", "uid-headset", HEADSET, inputs=1, outputs=1)


def test_devices_are_listed_in_platform_order(simulated: None) -> None:
    declare()
    with dravik.Sound() as sound:
        assert sound.capture_devices == [dravik.Device("Mic", "uid-mic"), dravik.Device("Headset", "uid-headset")]
        assert [d.uid for d in sound.playback_devices] == ["uid-speaker", "uid-headset"]
        assert sound.capture_devices[0].name == "Mic"
        # Enumerating again gives the same lists (the library's own lists grow).
        sound.refresh()
        assert [d.uid for d in sound.capture_devices] == ["uid-mic", "uid-headset"]
        assert dravik.sound.platform_device_ids() == [MIC, SPEAKER, HEADSET]
        assert sound.device_info(SPEAKER, capture=False) == dravik.DeviceRecord(SPEAKER, "Speaker", "uid-speaker")
        assert sound.device_info(SPEAKER, capture=True) is None
        with pytest.raises(dravik.BusyError):
            dravik.Sound()
    with pytest.raises(dravik.ClosedError):
        sound.capture_devices


def test_streams_carry_samples(simulated: None) -> None:
    declare()
    signal = (np.arange(2048) % 200 - 100).astype(np.int16)
    sim.feed_signal(MIC, signal)
    with dravik.Sound() as sound:
        with sound.open_capture(sound.capture_devices[0], 16000) as capture:
            assert sim.stream_format(MIC, capture=True).sample_rate == 16000
            sim.step(MIC, True, 512)
            sim.step(MIC, True, 512)
            assert capture.available == 1024
            out = np.empty(1024, dtype=np.int16)
            assert capture.read(1024, out=out) is out  # no copy into a C-contiguous int16 array
            assert (out == signal[:1024]).all()
            assert (capture.read(10) == 0).all()  # short reads are zeros
            with pytest.raises(dravik.BusyError):
                sound.open_capture("uid-headset")
        assert capture.closed
        with pytest.raises(dravik.ClosedError):
            capture.read(1)
        with sound.open_playback("uid-speaker", 16000) as playback:
            playback.write(signal[:1000])
            assert playback.queued == 1000
            sim.step(SPEAKER, False, 512)
            assert playback.queued == 488
            assert (sim.read_playback(SPEAKER) == signal[:512]).all()
        with pytest.raises(dravik.SoundError):
            sound.open_playback("uid-mic")


def test_loopback_on_a_threaded_clock(simulated: None) -> None:
    declare()
    sim.feed_loopback(HEADSET, HEADSET)
    sim.set_clock(sim.THREAD, 8)
    with dravik.Sound() as sound:
        playback = sound.open_playback("uid-headset", 16000)
        capture = sound.open_capture("uid-headset", 16000)
        playback.write(np.full(4096, 1000, dtype=np.int16))
        heard = 0
        deadline = time.monotonic() + 20
        while heard < 2048 and time.monotonic() < deadline:
            time.sleep(0.01)
            heard += int((capture.read(capture.available) == 1000).sum())
        assert heard >= 2048
    # Closing the Sound stopped both streams.
    assert playback.closed and capture.closed
    playback.close()
    capture.close()


def test_streams_close_with_sound(simulated: None) -> None:
    declare()
    sound = dravik.Sound()
    capture = sound.open_capture("uid-mic")
    sound.close()
    assert capture.closed
    with pytest.raises(dravik.ClosedError):
        capture.available
    capture.close()
    sound.close()
