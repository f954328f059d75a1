#include "call/call_settings.h"

#include <math.h>

#include "call/probe.h"
#include "io/sound_file.h"
#include "synth/speech.h"

namespace {

std::string check_network_options(const NetworkCallSettings &s, long network_rate) {
    if (!s.networked() && (!s.net.listen.empty() || s.probe))
        return "--listen and --probe need at least one --peer";
    if (s.networked()) {
        const std::string rate = check_codec_rate(*find_codec(s.net.codec.kind), network_rate);
        if (!rate.empty()) return rate;
    }
    const int cap = s.net.codec.opus_max_payload;
    if (cap > 0 && cap < 16) return "--opus-max-payload must be 0 or from 16 to 1275";
    if (static_cast<int>(s.probe) + (s.sim_tone_hz > 0) + (s.sim_voice >= 0) > 1)
        return "choose one of --probe, --sim-tone and --sim-voice";
    return "";
}

}  // namespace

std::string check_call_settings(const CallSettings &s) {
    const std::string unusable = check_conditioner(s.chain, static_cast<int>(s.device_rate));
    if (!unusable.empty()) return unusable;
    for (const std::string &path : {s.record, s.network.record_sent})
        if (!path.empty() && !sound_format_of_path(path))
            return "cannot tell the format of '" + path + "' from its name (" + sound_format_names() + ")";
    const std::string network = check_network_options(s.network, s.network_rate);
    if (!network.empty()) return network;
    return "";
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
