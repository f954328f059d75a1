#include "call/call_settings.h"

#include <math.h>

#include <algorithm>
#include <string>

#include "call/probe.h"
#include "dravikmacaudio.h"
#include "io/sound_file.h"
#include "synth/speech.h"

namespace {

std::string check_network_options(const NetworkCallSettings &s, long network_rate, bool virtual_time) {
    if (!s.networked() && !s.net.listen.empty()) return "--listen needs at least one --peer";
    if (!s.networked() && s.probe && !virtual_time)
        return "--probe needs at least one --peer, or --virtual-time (with the simulated far end)";
    // The simulated far end's speakers speak dravik, or plain RTP under SFrame.
    const bool simulated_hop = s.net.media.protect == ProtectionKind::Dravik ||
                               (s.net.media.protect == ProtectionKind::None && s.net.e2e_sframe);
    if (!s.networked() && !simulated_hop)
        return "--protect srtp and none need a --peer or an --sdp-in (or, for none, --e2e sframe)";
    // The simulated far end's speakers use the codec too.
    const std::string rate = check_codec_rate(*find_codec(s.net.codec.kind), network_rate);
    if (!rate.empty()) return rate;
    const int cap = s.net.codec.opus_max_payload;
    if (cap > 0 && cap < 16) return "--opus-max-payload must be 0 or from 16 to 1275";
    if (static_cast<int>(s.probe) + (s.sim_tone_hz > 0) + (s.sim_voice >= 0) > 1)
        return "choose one of --probe, --sim-tone and --sim-voice";
    return "";
}

// Virtual time steps the simulated devices and runs the simulated far end;
// a real network or sound device keeps real time.
std::string check_virtual_time(const CallSettings &s) {
    if (!s.virtual_time) return "";
    if (!s.simulated || !s.capture_uid.empty() || !s.playback_uid.empty())
        return "--virtual-time runs on the simulated devices only (with --simulated)";
    if (s.network.networked()) return "--virtual-time runs with the simulated far end only (no --peer)";
    if (s.sim_speed != 1) return "--virtual-time and --sim-speed do not go together";
    return "";
}

// Every frame holds a whole number of samples at both rates.
std::string check_framing(const CallSettings &s) {
    if (!is_frame_ms(s.frame_ms)) return "--frame must be 10 or 20 (ms)";
    if (s.network.speaker_frame_ms != 0 && !is_frame_ms(s.network.speaker_frame_ms))
        return "--speaker-frame must be 10 or 20 (ms)";
    const long step = 1000 / s.frame_ms;
    for (long rate : {s.device_rate, s.network_rate})
        if (rate % step != 0)
            return "with " + std::to_string(s.frame_ms) + " ms frames the rates must be multiples of " +
                   std::to_string(step) + " Hz";
    if (s.period != 0 && (s.period < 16 || s.period > FRAMESIZE))
        return "--period must be from 16 to " + std::to_string(FRAMESIZE) + " frames";
    return "";
}

}  // namespace

int device_period(const CallSettings &s) {
    return s.period > 0 ? static_cast<int>(s.period) : kDefaultPeriod;
}

std::string check_call_settings(const CallSettings &s) {
    const std::string framing = check_framing(s);
    if (!framing.empty()) return framing;
    const std::string unusable = check_conditioner(s.chain, static_cast<int>(s.device_rate));
    if (!unusable.empty()) return unusable;
    for (const std::string &path : {s.record, s.network.record_sent})
        if (!path.empty() && !sound_format_of_path(path))
            return "cannot tell the format of '" + path + "' from its name (" + sound_format_names() + ")";
    const std::string network = check_network_options(s.network, s.network_rate, s.virtual_time);
    if (!network.empty()) return network;
    const size_t speakers = s.speaker_files.size() + static_cast<size_t>(std::max(0L, s.speakers));
    if (s.speaker_drift_ppm.size() > speakers)
        return "--speaker-drift is given for " + std::to_string(s.speaker_drift_ppm.size()) +
               " speakers, but the call has " + std::to_string(speakers);
    if (s.speaker_hang_up_s.size() > speakers)
        return "--speaker-hangup is given for " + std::to_string(s.speaker_hang_up_s.size()) +
               " speakers, but the call has " + std::to_string(speakers);
    return check_virtual_time(s);
}

std::vector<int16_t> simulated_microphone(const NetworkCallSettings &s, int rate) {
    std::vector<int16_t> signal;
    if (s.probe) return click_signal(rate);
    if (s.sim_tone_hz > 0) {
        // One second of a whole number of cycles repeats seamlessly.
        signal.resize(static_cast<size_t>(rate));
        const double hz = round(s.sim_tone_hz);
        for (size_t i = 0; i < signal.size(); ++i)
            signal[i] =
                static_cast<int16_t>(lrint(8000.0 * sin(2.0 * M_PI * hz * static_cast<double>(i) / rate)));
    } else if (s.sim_voice >= 0) {
        signal.resize(static_cast<size_t>(rate) * 30);
        SpeechSynth(rate, static_cast<int>(s.sim_voice), 9000.0)
            .render(signal.data(), static_cast<int>(signal.size()));
    }
    return signal;
}
