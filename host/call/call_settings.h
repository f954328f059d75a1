// What a call is asked to do: plain options, filled by the command line or a
// test, checked together by check_call_settings before a call starts.
#ifndef DRAVIK_HOST_CALL_CALL_SETTINGS_H
#define DRAVIK_HOST_CALL_CALL_SETTINGS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "net/far_end.h"
#include "voice/chain.h"
#include "voice/echo_path.h"

// The options of a networked call (and of the simulated microphone and
// clock it is tested with).
struct NetworkCallSettings {
    NetworkSettings net;  // no peers: the simulated far end
    double sim_drift_ppm = 0.0;
    bool probe = false;
    double sim_tone_hz = 0.0;  // simulated microphone plays a tone (0: off)
    long sim_voice = -1;       // simulated microphone speaks a synthetic voice (-1: off)
    std::string record_sent;   // WAV of the voice frames sent, at the network rate
    // The simulated far end's speakers send frames of this length in ms (0:
    // the call's own), as peers of another frame length would.
    long speaker_frame_ms = 0;

    bool networked() const { return !net.peers.empty(); }
};

// Frames of the call a second.
inline int frames_per_second(long frame_ms) { return static_cast<int>(1000 / frame_ms); }

struct CallSettings {
    CallSettings() {
        chain.denoise = true;
        chain.highpass.hz = 100.0;
        resampler.quality = kCallResamplerQuality;
    }
    // speexdsp's quality 3 (48 taps, about 80 dB of stop band) delays a
    // 48 <-> 16 kHz conversion by 1.5 ms, against 2.5 ms at 5 (80 taps,
    // about 100 dB): 2 ms off the mouth-to-ear delay, with a band to 6.8
    // kHz instead of 7.1.
    static constexpr int kCallResamplerQuality = 3;
    double seconds = 5.0;
    std::string capture_uid, playback_uid;
    bool simulated = false;
    long sim_speed = 1;
    long device_rate = 48000;         // Hz, a multiple of 1000 / frame_ms
    long network_rate = 16000;        // Hz, a multiple of 1000 / frame_ms
    long frame_ms = kDefaultFrameMs;  // the call's frames: 10 or 20 ms (also the packets')
    // The device period in frames, 16 to FRAMESIZE (the sound library's
    // capture buffer); 0: kDefaultPeriod.
    long period = 0;
    std::string key_file;
    long speakers = 2;  // synthetic remote speakers of the simulated far end
    std::vector<std::string> speaker_files;
    // The simulated links from the remote speakers to this endpoint: lost,
    // held back (a frame and a half) and duplicated packets, delay and
    // jitter (a further delay of up to that much); and the speakers' clocks'
    // offsets, the i-th for the i-th speaker (the rest: none).
    double loss_percent = 0.0, reorder_percent = 0.0, duplicate_percent = 0.0;
    double uplink_loss_percent = 0.0;  // this endpoint's packets lost on the way to the speakers
    double delay_ms = 20.0, jitter_ms = 0.0;
    std::vector<double> speaker_drift_ppm;
    // When each simulated speaker hangs up (RTCP BYE), seconds into the
    // call: the first for the first speaker, and so on; none: it stays.
    std::vector<double> speaker_hang_up_s;
    std::string report_json;  // where the report goes as JSON too; empty: nowhere
    // The whole call on one virtual clock: simulated devices stepped by it,
    // the far end's speakers and network on it, no thread and no sleep.
    bool virtual_time = false;
    std::string record;  // the mix, at the network rate
    EchoMode echo = EchoMode::kHost;
    ConditionerSettings chain;
    RateSettings resampler;
    // How long after the sound devices are lost (a device or the sound
    // server gone) the call tries to reopen them, in seconds; 0: it ends.
    double reconnect_seconds = 5.0;
    bool quiet = false;  // no live status line
    long seed = 1;       // the simulated network's randomness (and in virtual time its key)
    NetworkCallSettings network;
    // Faults a test puts on this endpoint (not options of the command line):
    // the call's thread holds `stall_s` seconds once `stall_at_s` seconds of
    // audio have played (as a process stopped and resumed: the devices run
    // on, nothing is played or taken from the network), and the devices
    // start `device_start_s` seconds after the far end (a slow sound server).
    double stall_at_s = 0.0, stall_s = 0.0, device_start_s = 0.0;
};

// The device period when none is given: 5.3 ms at 48 kHz. A period is
// waited for at capture, and the playout's FIFO holds a period and a
// quarter, so with 512 frames (10.7 ms) a call's mouth-to-ear delay is
// about 17 ms longer.
constexpr int kDefaultPeriod = 256;

// The device period of the settings, in frames (kDefaultPeriod when not given).
int device_period(const CallSettings &s);

// Checks the settings against each other; empty when they fit, else what is wrong.
std::string check_call_settings(const CallSettings &s);
// What the simulated microphone hears at `rate` instead of the speaker
// (looped); empty: the speaker.
std::vector<int16_t> simulated_microphone(const NetworkCallSettings &s, int rate);

#endif
