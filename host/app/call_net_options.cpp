#include "app/call_net_options.h"

#include "app/e2e_options.h"

void add_network_options(CLI::App &command, NetworkCallSettings *s) {
    const char *group = "networked call (every endpoint sends to and mixes every peer)";
    command.add_option("--listen", s->net.listen, "local UDP address (default: every address, any port)")
        ->type_name("[ADDR:]PORT")
        ->check(endpoint_address(true))
        ->group(group);
    command.add_option("--peer", s->net.peers, "a peer endpoint (repeatable; IPv6 as [ADDR]:PORT)")
        ->type_name("HOST:PORT")
        ->check(endpoint_address(false))
        ->allow_extra_args(false)
        ->group(group);
    std::vector<std::string> names;
    std::string help = "payload codec:", choices;
    for (const CodecRow *codec : codec_table()) {
        const bool first = names.empty();
        names.push_back(codec->name);
        help += std::string(first ? " " : " or ") + codec->name + " (" + (first ? "default: " : "") +
                codec->summary + ")";
        choices += std::string(first ? "" : "|") + codec->name;
    }
    command
        .add_option_function<std::string>(
            "--codec", [s](const std::string &name) { s->net.codec.kind = find_codec(name)->kind; }, help)
        ->type_name(choices)
        ->check(one_of(names))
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
                    "streams held at once, 1 to 64 (default: 17, a 16-party conference through a forwarding "
                    "server, or peers + 2 when more); each listed peer has one")
        ->type_name("N")
        ->check(whole_number(1, 64))
        ->group(group);
    add_e2e_options(command, &s->net, group);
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
