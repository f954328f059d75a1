// Material and measures for judging an echo canceller, shared by its tests
// and its benchmark.
//
// A scene is a far-end voice played by the loudspeaker, its echo through a
// synthetic room (a bulk delay, a direct path, a few early reflections and an
// exponentially decaying diffuse tail of a given RT60), a near-end voice and
// pink noise at the microphone. It is laid out in segments (far end alone,
// nobody, near end alone, both), optionally with a second room taking over at
// a given segment, and optionally with the loudspeaker's clock running fast
// or slow against the microphone's (the played signal resampled on its way
// to the room). Levels: each voice at -20 dBFS RMS over its active
// speech, the echo at the near end's level, the noise at -45 dBFS RMS.
//
// The measures compare the canceller's output with the known parts of the
// microphone signal: echo reduction in 100 ms windows of far-end single
// talk, and the near end's loss and coherent SNR from a per-bin regression of
// the output on the near-end voice.
#ifndef DRAVIK_HOST_SYNTH_ECHO_SCENE_H
#define DRAVIK_HOST_SYNTH_ECHO_SCENE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

enum class Talk { kFarEnd, kNobody, kNearEnd, kDoubleTalk };

struct SceneSegment {
    Talk talk;
    double seconds;
};

struct Room {
    double bulk_delay_seconds = 0.040;
    double rt60_seconds = 0.25;
    double gain_db = 0.0;  // of the whole response, relative to the first room
    unsigned seed = 1;
};

// What the devices and the place add to the rooms.
struct SceneDevices {
    // How much faster the loudspeaker's clock runs than the microphone's, in
    // parts per million: the microphone hears played sample
    // n (1 + drift_ppm / 1e6) at its sample n.
    double drift_ppm = 0.0;
    // Soft clipping of the loudspeaker, clip_level tanh(drive x / clip_level)
    // with x in full-scale units and drive = 10^(drive_db / 20); 0: linear.
    double clip_level = 0.0;
    double drive_db = 0.0;
    // Babble of four other talkers at the microphone, this much below the
    // voices' level, in place of the pink noise; 0: pink noise.
    double babble_below_db = 0.0;
    // The pink noise this much below the voices' level; 0: at -45 dBFS.
    double pink_below_db = 0.0;
};

struct EchoScene {
    int rate = 0;
    std::vector<int16_t> played;    // sent to the loudspeaker
    std::vector<int16_t> captured;  // the microphone: echo + near end + noise
    std::vector<float> echo, near_end, noise;
    struct Span {
        Talk talk;
        size_t begin, end;  // samples
    };
    std::vector<Span> spans;
    size_t path_change = 0;  // first sample heard through the second room; 0: one room
};

// A room's impulse response at `rate`, normalised to unit energy before its gain.
std::vector<float> room_response(int rate, const Room &room);

// Builds the scene from two voice recordings at `rate` (PCM16 scale, each at
// least as long as the scene; they are cut to their segments and faded in and
// out over 10 ms). `second_room_from`: index of the segment where `second`
// takes over from `first`; -1 for none.
EchoScene make_echo_scene(int rate, const std::vector<float> &far_voice, const std::vector<float> &near_voice,
                          const std::vector<SceneSegment> &layout, const Room &first, const Room &second,
                          int second_room_from, const SceneDevices &devices = SceneDevices{});

// `x` as the microphone's clock samples it when the loudspeaker's runs
// `drift_ppm` faster: out[n] = x(n (1 + drift_ppm / 1e6)), by speexdsp's
// resampler at quality 10, as long as `x` (the end padded with zeros).
std::vector<float> drifted(const std::vector<float> &x, double drift_ppm);

// A deterministic speech-like voice (the host's synthetic talker), `seconds` long.
std::vector<float> synthetic_voice(int rate, int voice, double seconds);

struct ErleWindow {
    double seconds;  // start of the window from the start of the scene
    double erle_db;
};

// Echo reduction in 100 ms windows of far-end single talk where the echo is
// at least `echo_over_noise_db` above the noise: microphone power over output
// power, the output read `latency` samples later.
std::vector<ErleWindow> erle_windows(const EchoScene &scene, const std::vector<int16_t> &out, int latency,
                                     double echo_over_noise_db = 15.0);

struct NearEndQuality {
    double loss_db = 0;          // near-end power over its coherent part in the output
    double coherent_snr_db = 0;  // coherent part over the rest of the output
};

// Over every span of `talk` (kNearEnd or kDoubleTalk), skipping each span's
// first `skip_seconds`.
NearEndQuality near_end_quality(const EchoScene &scene, const std::vector<int16_t> &out, int latency,
                                Talk talk, double skip_seconds = 0.0);

// Samples by which `out` lags the near-end voice (searched from 0 to 50 ms
// over the near-end single-talk spans); 0 when there are none.
int output_latency(const EchoScene &scene, const std::vector<int16_t> &out);

// Output RMS in dBFS over the spans where nobody talks (skipping 0.2 s of each).
double residual_noise_dbfs(const EchoScene &scene, const std::vector<int16_t> &out, int latency);

double median(std::vector<double> values);

#endif
