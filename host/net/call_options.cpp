/*
 * Turns the command-line words of a networked call into a NetworkCallSettings, then checks the
 * result as a whole. The caller offers one argument at a time to parse_network_option, which pulls
 * the option's value from the shared Args and stores it at once, checking only that value. Rules
 * that span several options wait for check_network_options, which has to run after the last
 * argument because options may come in any order.
 */
#include "net/call_options.h"

#include <string.h>

int parse_network_option(Args &args, const char *arg, NetworkCallSettings *s) {
    const char *v = nullptr;
    long n = 0;
    // Leaves the option's value in v and reports whether there was one; a null makes the calling
    // branch return 2.
    auto value = [&]() { return (v = args.value(arg)) != nullptr; };
    if (!strcmp(arg, "--listen")) {
        if (!value()) return 2;
        s->net.listen = v;
    } else if (!strcmp(arg, "--peer")) {
        if (!value()) return 2;
        // Peers accumulate in the order given, while a repeated single-valued option simply
        // overwrites the earlier setting.
        s->net.peers.push_back(v);
    } else if (!strcmp(arg, "--codec")) {
        if (!value()) return 2;
        if (!strcmp(v, "opus"))
            s->net.codec.kind = CodecKind::Opus;
        else if (!strcmp(v, "l16"))
            s->net.codec.kind = CodecKind::L16;
        else
            return args.fail(std::string("--codec wants opus or l16, not '") + v + "'");
    } else if (!strcmp(arg, "--opus-bitrate")) {
        // The order of the two tests matters: value() has to set v before to_int reads it. The
        // upper limit of 128000 also keeps the later cast from long to int lossless.
        if (!value() || !args.to_int(arg, v, 6000, 128000, &n)) return 2;
        s->net.codec.opus_bitrate = static_cast<int>(n);
    } else if (!strcmp(arg, "--opus-loss")) {
        if (!value() || !args.to_int(arg, v, 0, 100, &n)) return 2;
        s->net.codec.opus_expected_loss = static_cast<int>(n);
    } else if (!strcmp(arg, "--max-streams")) {
        // Starting the range at 1 keeps 0 free to mean "not given", which the far end replaces
        // with a number derived from the peers.
        if (!value() || !args.to_int(arg, v, 1, 64, &n)) return 2;
        s->net.max_streams = static_cast<size_t>(n);
    } else if (!strcmp(arg, "--resampler")) {
        if (!value()) return 2;
        if (!strcmp(v, "speex"))
            s->resampler = ResamplerKind::Speex;
        else if (!strcmp(v, "spline"))
            s->resampler = ResamplerKind::Spline;
        else
            return args.fail(std::string("--resampler wants speex or spline, not '") + v + "'");
    } else if (!strcmp(arg, "--sim-drift")) {
        if (!value() || !args.to_double(arg, v, -10000.0, 10000.0, &s->sim_drift_ppm)) return 2;
    } else if (!strcmp(arg, "--sim-tone")) {
        // The lower bound of 20 keeps a requested tone apart from 0, the value for off.
        if (!value() || !args.to_double(arg, v, 20.0, 20000.0, &s->sim_tone_hz)) return 2;
    } else if (!strcmp(arg, "--sim-voice")) {
        // Voice 0 is a real choice, so off is -1 and the later check tests for >= 0, not for
        // non-zero.
        if (!value() || !args.to_int(arg, v, 0, 7, &s->sim_voice)) return 2;
    } else if (!strcmp(arg, "--probe")) {
        s->probe = true;
    } else if (!strcmp(arg, "--record-sent")) {
        if (!value()) return 2;
        s->record_sent = v;
    } else {
        // Nothing has been taken from args here, so the caller can still try the argument as
        // another option. The key file's option ends up here too.
        return 0;
    }
    return 1;
}

int check_network_options(Args &args, const NetworkCallSettings &s, long network_rate) {
    if (!s.networked() && (!s.net.listen.empty() || s.probe))
        return args.fail("--listen and --probe need at least one --peer");
    const bool opus_rate = network_rate == 8000 || network_rate == 12000 || network_rate == 16000 ||
                           network_rate == 24000 || network_rate == 48000;
    // Only Opus is tied to these rates; L16 at 44100 Hz, for example, passes this test.
    if (s.networked() && s.net.codec.kind == CodecKind::Opus && !opus_rate)
        return args.fail("Opus needs a network rate of 8000, 12000, 16000, 24000 or 48000 Hz");
    // Each chosen source adds one to the sum: --probe with --sim-voice 0 makes 1 + 0 + 1 = 2 and
    // is refused, while a single source or none passes.
    if (static_cast<int>(s.probe) + (s.sim_tone_hz > 0) + (s.sim_voice >= 0) > 1)
        return args.fail("choose one of --probe, --sim-tone and --sim-voice");
    return -1;
}

void print_network_usage(FILE *to) {
    fprintf(to,
            "\nNetworked call (every endpoint sends to and mixes every peer):\n"
            "  --listen [ADDR:]PORT  local UDP address (default: every address, any port)\n"
            "  --peer HOST:PORT     a peer endpoint (repeatable; IPv6 as [ADDR]:PORT)\n"
            "  --key-file PATH      the key shared by all endpoints (required with --peer)\n"
            "  --codec opus|l16     payload codec (default opus: 20 ms, wideband, in-band FEC)\n"
            "  --opus-bitrate BPS   Opus bit rate (default 19000)\n"
            "  --opus-loss PCT      loss the Opus FEC is sized for (default 20)\n"
            "  --max-streams N      streams tracked at once (default: peers + 2)\n"
            "  --resampler speex|spline  rate conversion (default speex)\n"
            "  --probe              measure mouth-to-ear delay with a click a second\n"
            "                       (simulated devices)\n"
            "  --sim-tone HZ        the simulated microphone plays a tone\n"
            "  --sim-voice N        the simulated microphone speaks synthetic voice N (0-7)\n"
            "  --sim-drift PPM      offset of the simulated device clock in ppm\n"
            "  --record-sent FILE   write the voice sent, at the network rate, as WAV\n");
}
