#include "app/call_net_options.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include "app/e2e_options.h"
#include "net/sdp.h"

namespace {

void add_protection_options(CLI::App &command, NetworkCallSettings *s, const char *group) {
    MediaTerms *m = &s->net.media;
    command
        .add_option_function<std::string>(
            "--protect",
            [m](const std::string &name) {
                m->protect_chosen = true;
                m->protect = name == "srtp"   ? ProtectionKind::Srtp
                             : name == "none" ? ProtectionKind::None
                                              : ProtectionKind::Dravik;
            },
            "packet protection: dravik (keys from --key-file and a handshake; the default without SDP "
            "files), srtp (SRTP with fresh SDES keys in the SDP files; the default with them) or none "
            "(plain RTP, for mixers: anyone on the path can listen and speak)")
        ->type_name("dravik|srtp|none")
        ->check(one_of({"dravik", "srtp", "none"}))
        ->group(group);
    command
        .add_option_function<std::string>(
            "--srtp-suite",
            [m](const std::string &name) {
                m->suite_chosen = true;
                find_srtp_suite(name, &m->suite);
            },
            "SRTP crypto suite: AEAD_AES_128_GCM (default) or AES_CM_128_HMAC_SHA1_80 (for peers without "
            "GCM); default with --sdp-in: the far side's first")
        ->type_name("SUITE")
        ->check(one_of({"AEAD_AES_128_GCM", "AES_CM_128_HMAC_SHA1_80"}))
        ->group(group);
    command
        .add_option("--sdp-out", m->sdp_out,
                    "write this endpoint's session description (with its SRTP key; mode 0600) at the start")
        ->type_name("FILE")
        ->group(group);
    command
        .add_option("--sdp-in", m->sdp_in,
                    "take the far side's session description: its address (without --peer), codecs, "
                    "payload types and SRTP key")
        ->type_name("FILE")
        ->group(group);
    command
        .add_option("--sdp-streams", m->sdp_streams,
                    "with --sdp-in and --protect srtp: a forwarding server's description of the streams it "
                    "relays here, one m=audio section each; each section's first SRTP key opens that leg")
        ->type_name("FILE")
        ->group(group);
}

}  // namespace

std::string settle_media_terms(NetworkCallSettings *s, long network_rate) {
    MediaTerms &m = s->net.media;
    const bool sdp = !m.sdp_in.empty() || !m.sdp_out.empty();
    if (!m.protect_chosen) m.protect = sdp ? ProtectionKind::Srtp : ProtectionKind::Dravik;
    if (sdp && m.protect == ProtectionKind::Dravik)
        return "--sdp-in and --sdp-out describe srtp or none streams, not --protect dravik";
    if (m.suite_chosen && m.protect != ProtectionKind::Srtp) return "--srtp-suite needs --protect srtp";
    if (!m.sdp_streams.empty() && (m.sdp_in.empty() || m.protect != ProtectionKind::Srtp))
        return "--sdp-streams needs --sdp-in and --protect srtp";
    if (m.sdp_in.empty()) return "";
    // Two endpoints that each take the other's file: the one started first
    // waits for it during the call, sending meanwhile.
    m.far_pending = !s->net.peers.empty() && access(m.sdp_in.c_str(), F_OK) != 0;
    if (m.far_pending) return "";
    std::string text, error, peer;
    SessionDescription far;
    const bool ok =
        read_sdp_file(m.sdp_in, &text, &error) && parse_sdp(text, &far, &error) &&
        take_far_description(far, s->net.codec.kind, static_cast<int>(network_rate), &m, &peer, &error) &&
        (m.protect != ProtectionKind::Srtp || read_stream_keys(&m, &error));
    OPENSSL_cleanse(&text[0], text.size());
    for (SdpCrypto &c : far.crypto) OPENSSL_cleanse(c.key.data(), c.key.size());
    if (!ok) return "--sdp-in " + m.sdp_in + ": " + error;
    if (s->net.peers.empty()) s->net.peers.push_back(peer);
    return "";
}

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
                    "Opus bit rate the encoder aims at, 6000 to 128000 (default 24000, or 16000 with the "
                    "restricted low-delay application, as 10 ms frames take)")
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
        .add_option_function<std::string>(
            "--opus-application",
            [s](const std::string &name) {
                s->net.codec.opus_application = name == "voip"       ? OpusApplication::kVoip
                                                : name == "lowdelay" ? OpusApplication::kLowDelay
                                                                     : OpusApplication::kAuto;
            },
            "Opus application: voip (SILK with in-band FEC, 6.5 ms look-ahead), lowdelay (restricted low "
            "delay: CELT only, 2.5 ms look-ahead, no FEC) or auto (default: lowdelay with 10 ms frames, voip "
            "with 20)")
        ->type_name("auto|voip|lowdelay")
        ->check(one_of({"auto", "voip", "lowdelay"}))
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
    add_protection_options(command, s, group);
    command
        .add_flag("--probe", s->probe,
                  "measure mouth-to-ear delay with a coded click a second (simulated devices; with "
                  "--virtual-time the "
                  "simulated far end clicks too)")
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
