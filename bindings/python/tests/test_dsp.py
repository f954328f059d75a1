"""Filter, resampler, sample utilities and the process-wide instances."""

from __future__ import annotations

import numpy as np
import pytest

import dravik
from dravik import dsp


def tone(freq: float, rate: int, n: int, amplitude: float = 12000.0) -> np.ndarray:
    return (amplitude * np.sin(2 * np.pi * freq * np.arange(n) / rate)).astype(np.int16)


def peak_frequency(samples: np.ndarray, rate: int) -> float:
    window = np.hanning(len(samples))
    spectrum = np.abs(np.fft.rfft(samples * window))
    return float(np.argmax(spectrum)) * rate / len(samples)


@pytest.mark.parametrize("in_rate,out_rate", [(8000, 48000), (48000, 16000), (16000, 44100)])
def test_resampled_tone_keeps_its_frequency(in_rate: int, out_rate: int) -> None:
    with dravik.Resampler(in_rate, out_rate) as resampler:
        frame = tone(1000, in_rate, in_rate // 2)  # half a second in one frame
        out = resampler.process(frame)
        assert out.dtype == np.int16
        assert len(out) == len(frame) * out_rate // in_rate == resampler.output_count(len(frame))
        bin_width = out_rate / len(out)
        assert abs(peak_frequency(out, out_rate) - 1000) <= bin_width
        # Amplitude is kept (within the spline's error).
        assert 0.9 < np.abs(out).max() / np.abs(frame).max() < 1.1
        # An explicit count, and frames of a stream.
        assert len(resampler.process(frame, count=123)) == 123
        assert len(resampler.process(frame[:0])) == 0


def test_filter_low_pass_attenuates_high_tones() -> None:
    rate = 16000
    with dravik.Filter.lowpass(500, rate) as low:
        passed = low.process(dsp.to_float(tone(200, rate, 4000)))
    with dravik.Filter.lowpass(500, rate) as low:
        stopped = low.process(dsp.to_float(tone(6000, rate, 4000)))
    assert np.abs(passed[1000:]).max() > 0.3
    assert np.abs(stopped[1000:]).max() < 0.05
    with dravik.Filter.highpass(120, rate) as high:
        out = high.process_int16(tone(1000, rate, 1600))
        assert out.dtype == np.int16 and np.abs(out[200:]).max() > 10000
    retain_out = np.ones(4, dtype=np.float32)
    with dravik.Filter() as silent:  # not designed yet: outputs silence
        silent.process(np.ones(4, dtype=np.float32), out=retain_out, retain=0.5)
    assert (retain_out == 0.5).all()


def test_sample_utilities() -> None:
    a = np.array([30000, -30000, 100, 0], dtype=np.int16)
    b = np.array([10000, -10000, 100, 7], dtype=np.int16)
    dsp.mix_into(a, b)
    assert list(a) == [32767, -32768, 200, 7]
    assert dsp.maximum_amplitude(np.array([-32768], dtype=np.int16)) == 1.0
    assert dsp.average_amplitude(np.zeros(0, dtype=np.int16)) == 0.0
    v = np.array([3, -3], dtype=np.int16)
    dsp.adjust_volume(v, 0.5)
    assert list(v) == [1, -1]
    w = np.array([100], dtype=np.int16)
    dsp.adjust_volume_db(w, 10)
    assert w[0] == 1000
    assert dsp.float2int(32768.0) == -32768
    assert dsp.energy(np.array([1.0, -3.0], dtype=np.float32)) == 2.0
    data = np.zeros(8, dtype=np.complex64)
    data[0] = 1
    dsp.fft(data)
    assert np.allclose(data, np.ones(8))
    dsp.fft(data, inverse=True)
    assert np.allclose(data[0], 8) and np.allclose(data[1:], 0)
    frame = tone(440, 8000, 256)
    dsp.subtract(frame, frame.copy())
    assert np.abs(frame).max() <= 1


def test_echo_canceller_is_process_wide() -> None:
    with dravik.EchoCanceller(160, 1024) as canceller:
        with pytest.raises(dravik.BusyError):
            dravik.EchoCanceller(160, 1024)
        played = tone(440, 8000, 160)
        out = canceller.cancel(played, played)
        assert out.shape == (160,) and out.dtype == np.int16
        with pytest.raises(ValueError):
            canceller.cancel(played[:100], played[:100])
    with dravik.EchoCanceller(80, 512):  # free again after close
        pass


def test_noise_suppressor_is_process_wide() -> None:
    with dravik.NoiseSuppressor(160, 8000) as suppressor:
        with pytest.raises(dravik.BusyError):
            dravik.NoiseSuppressor(160, 8000)
        frame = tone(440, 8000, 160)
        out = suppressor.process(frame)
        assert out is not frame and out.shape == (160,)
        inplace = frame.copy()
        assert suppressor.process_inplace(inplace) is inplace
    dravik.NoiseSuppressor(160, 8000).close()
