#include "call_net_options.h"

#include <math.h>

#include "net/probe.h"
#include "speech.h"

void add_network_options(CLI::App &command, NetworkCallSettings *s) {
    const char *group = "networked call (every endpoint sends to and mixes every peer)";
    command.add_option("--listen", s->net.listen, "local UDP address (default: every address, any port)")
        ->type_name("[ADDR:]PORT")
        ->group(group);
    command.add_option("--peer", s->net.peers, "a peer endpoint (repeatable; IPv6 as [ADDR]:PORT)")
        ->type_name("HOST:PORT")
        ->allow_extra_args(false)
        ->group(group);
    command
        .add_option_function<std::string>(
            "--codec",
            [s](const std::string &v) { s->net.codec.kind = v == "l16" ? CodecKind::L16 : CodecKind::Opus; },
            "payload codec: opus (default: 20 ms, wideband, in-band FEC) or l16 (exact PCM)")
        ->type_name("opus|l16")
        ->check(CLI::IsMember({"opus", "l16"}).description(""))
        ->group(group);
    command
        .add_option("--opus-bitrate", s->net.codec.opus_bitrate,
                    "Opus bit rate the encoder aims at, 6000 to 128000 (default 24000)")
        ->type_name("BPS")
        ->check(whole_number(6000, 128000))
        ->group(group);
    command
        .add_option(
            "--opus-max-payload", s->net.codec.opus_max_payload,
            "the most one Opus frame may take in bytes, 0 (no cap) or 16 to 1275 (default 47: 97-byte "
            "IPv4 packets)")
        ->type_name("BYTES")
        ->check(whole_number(0, 1275))
        ->group(group);
    command
        .add_option("--opus-loss", s->net.codec.opus_expected_loss,
                    "loss in percent the Opus FEC is sized for, 0 to 100 (default 20)")
        ->type_name("PCT")
        ->check(whole_number(0, 100))
        ->group(group);
    command
        .add_option("--max-streams", s->net.max_streams,
                    "streams held at once, 1 to 64 (default: peers + 2); each listed peer has one")
        ->type_name("N")
        ->check(whole_number(1, 64))
        ->group(group);
    command
        .add_flag("--allow-shared-key-file", s->net.allow_shared_key_file,
                  "take a key file its group or others may read or write (refused otherwise)")
        ->group(group);
    command
        .add_flag("--probe", s->probe, "measure mouth-to-ear delay with a click a second (simulated devices)")
        ->group(group);
    command.add_option("--sim-tone", s->sim_tone_hz, "the simulated microphone plays a tone, 20 to 20000 Hz")
        ->type_name("HZ")
        ->check(number(20.0, 20000.0))
        ->group(group);
    command
        .add_option("--sim-voice", s->sim_voice, "the simulated microphone speaks synthetic voice N, 0 to 7")
        ->type_name("N")
        ->check(whole_number(0, 7))
        ->group(group);
    command
        .add_option("--sim-drift", s->sim_drift_ppm,
                    "offset of the simulated device clock in ppm, -10000 to 10000 (default 0)")
        ->type_name("PPM")
        ->check(number(-10000.0, 10000.0))
        ->group(group);
    command.add_option("--record-sent", s->record_sent, "write the voice sent, at the network rate, as WAV")
        ->type_name("FILE")
        ->group(group);
}

std::string check_network_options(const NetworkCallSettings &s, long network_rate) {
    if (!s.networked() && (!s.net.listen.empty() || s.probe))
        return "--listen and --probe need at least one --peer";
    const bool opus_rate = network_rate == 8000 || network_rate == 12000 || network_rate == 16000 ||
                           network_rate == 24000 || network_rate == 48000;
    if (s.networked() && s.net.codec.kind == CodecKind::Opus && !opus_rate)
        return "Opus needs a network rate of 8000, 12000, 16000, 24000 or 48000 Hz";
    const int cap = s.net.codec.opus_max_payload;
    if (cap > 0 && cap < 16) return "--opus-max-payload must be 0 or from 16 to 1275";
    if (static_cast<int>(s.probe) + (s.sim_tone_hz > 0) + (s.sim_voice >= 0) > 1)
        return "choose one of --probe, --sim-tone and --sim-voice";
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
