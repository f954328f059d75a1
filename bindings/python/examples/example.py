import numpy as np

import dravik
from dravik import simulation

# Packet cipher: bytes in, bytes out.
with dravik.Cipher(bytes(32)) as cipher:  # use a real 16-, 24- or 32-byte key
    packet = cipher.encrypt(b"voice frame")
    assert cipher.decrypt(packet) == b"voice frame"

# Three speakers, one saturating mix; closing the queue removes the speakers.
with dravik.MixingQueue(4800) as mixer:
    alice, bob, carol = (mixer.add_speaker(user) for user in (1, 2, 3))
    for speaker in (alice, bob, carol):
        speaker.enqueue(np.full(960, 15000, dtype=np.int16))
    mix = mixer.dequeue(960)  # 45000 saturates to 32767
    print("mixed sample:", mix[0])

# Resample a 20 ms frame from 48 kHz to 16 kHz.
with dravik.Resampler(48000, 16000) as resampler:
    frame = (8000 * np.sin(2 * np.pi * 440 * np.arange(960) / 48000)).astype(np.int16)
    print("resampled:", len(resampler.process(frame)), "samples")

# Devices (simulated here) in the platform's order, and a playback stream.
simulation.reset()
simulation.add_device("Simulated speaker", "sim-playback", 2, outputs=1)
with dravik.Sound() as sound:
    print("playback devices:", [device.name for device in sound.playback_devices])
    with sound.open_playback(sound.playback_devices[0], 16000) as playback:
        playback.write(mix)
simulation.reset()
