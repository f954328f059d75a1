// Calls between dravik and tools written elsewhere, on the loopback
// interface: GStreamer receives dravik's SRTP stream (both suites) and sends
// it SRTP Opus and L16; ffmpeg decodes dravik's plain and SRTP streams from
// the SDP file dravik writes; tshark reads the SRTP headers of a captured
// call; a GStreamer stream under another key is counted and never played.
// Every tool runs as a child of the test, ended by its PID; a test whose
// tool is missing is skipped and says so.
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/call_tools.h"
#include "support/dravik_run.h"
#include "support/sound_samples.h"
#include "support/temp_dir.h"

namespace {

using test_support::free_port;
using test_support::number_after;
using test_support::read_samples;
using test_support::TempDir;
using test_support::udp_port_is_free;
using test_support::write_key;

// A tool run by the test through the shell, its output in a log file. It is
// ended by its PID when the test is done with it (or leaves early).
class Tool {
   public:
    Tool(const std::string &command, const std::string &log) : log_(log) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            signal(SIGTERM, SIG_DFL);  // the test may have been started with it ignored
            const std::string line = "exec " + command + " >" + log + " 2>&1";
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;
    ~Tool() { stop(); }

    // Waits up to `seconds` for the tool to end by itself; true when it did
    // (and exited 0 into `status`).
    bool wait(double seconds, int *status = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (pid_ > 0) {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                pid_ = -1;
                if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // Asks the tool to end (SIGTERM, on which ffmpeg still finishes its
    // file; SIGKILL after 5 s) and reaps it.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (!wait(5.0)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string output() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

   private:
    pid_t pid_ = -1;
    std::string log_;
};

bool have(const std::string &command) {
    return system(("command -v " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// Waits up to 30 s for `tshark` to start capturing; false with `*refused`
// set when the system does not let it (a container without the capability).
bool capture_started(Tool &tshark, bool *refused) {
    for (int i = 0; i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (tshark.output().find("Capture started") != std::string::npos) return true;
    }
    const std::string log = tshark.output();
    *refused = log.find("permission") != std::string::npos || log.find("not permitted") != std::string::npos;
    return false;
}

// Whether GStreamer is there with every element named.
std::string missing_gstreamer(const std::vector<std::string> &elements) {
    if (!have("gst-launch-1.0") || !have("gst-inspect-1.0")) return "gst-launch-1.0 is not installed";
    for (const std::string &e : elements)
        if (system(("gst-inspect-1.0 " + e + " >/dev/null 2>&1").c_str()) != 0)
            return "the GStreamer element " + e + " is not installed";
    return "";
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits for `path` to appear (written whole by dravik); its text.
std::string wait_for_file(const std::string &path) {
    for (int i = 0; i < 200; ++i) {
        if (access(path.c_str(), R_OK) == 0) return read_text(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

void wait_until_bound(int port) {
    for (int i = 0; i < 200 && udp_port_is_free(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

// The value of an SDP attribute line "a=NAME:VALUE" (the first).
std::string attribute(const std::string &sdp, const std::string &name) {
    const size_t at = sdp.find("a=" + name + ":");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 3;
    return sdp.substr(start, sdp.find_first_of("\r\n", start) - start);
}

std::string hex_of_base64(const std::string &text) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string hex;
    uint32_t bits = 0;
    int have_bits = 0;
    for (char c : text) {
        const size_t v = digits.find(c);
        if (v == std::string::npos) break;
        bits = bits << 6 | static_cast<uint32_t>(v);
        have_bits += 6;
        if (have_bits >= 8) {
            have_bits -= 8;
            char byte[3];
            snprintf(byte, sizeof byte, "%02x", (bits >> have_bits) & 0xFF);
            hex += byte;
        }
    }
    return hex;
}

std::string base64_of_hex(const std::string &hex) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(stoul(hex.substr(i, 2), nullptr, 16)));
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t n = static_cast<uint32_t>(bytes[i]) << 16 |
                           (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                           (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += digits[n >> 18 & 63];
        out += digits[n >> 12 & 63];
        out += i + 1 < bytes.size() ? digits[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? digits[n & 63] : '=';
    }
    return out;
}

// The tone's share of a signal's power (Goertzel): near 1 for the tone alone.
double tone_share(const std::vector<int16_t> &x, int rate, double hz) {
    if (x.empty()) return 0;
    const double k = 2 * cos(2 * M_PI * hz / rate);
    double s1 = 0, s2 = 0, energy = 0;
    for (int16_t v : x) {
        const double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += static_cast<double>(v) * v;
    }
    const double n = static_cast<double>(x.size());
    const double power = (s1 * s1 + s2 * s2 - k * s1 * s2) * 2 / (n * n);
    return energy > 0 ? power / (energy / n) : 0;
}

double rms(const std::vector<int16_t> &x) {
    double e = 0;
    for (int16_t v : x) e += static_cast<double>(v) * v;
    return x.empty() ? 0 : sqrt(e / static_cast<double>(x.size()));
}

// The last `seconds` of mono samples at `rate` (all when shorter).
std::vector<int16_t> tail(const std::vector<int16_t> &x, int rate, double seconds) {
    const size_t n = std::min(x.size(), static_cast<size_t>(rate * seconds));
    return std::vector<int16_t>(x.end() - static_cast<long>(n), x.end());
}

// What was heard between the first and the last loud sample, less a fifth
// of a second at each end (where the stream starts and stops).
std::vector<int16_t> heard_part(const std::vector<int16_t> &x, int rate) {
    auto loud = [](int16_t v) { return v > 300 || v < -300; };
    const auto first = std::find_if(x.begin(), x.end(), loud);
    const auto last = std::find_if(x.rbegin(), x.rend(), loud).base();
    const long margin = rate / 5;
    if (last - first <= 2 * margin) return {};
    return std::vector<int16_t>(first + margin, last - margin);
}

std::vector<int16_t> read_raw(const std::string &path) {
    const std::string bytes = read_text(path);
    std::vector<int16_t> x(bytes.size() / 2);
    memcpy(x.data(), bytes.data(), x.size() * 2);
    return x;
}

std::string dravik_call(double seconds) {
    return std::string(DRAVIK_BINARY) + " call --simulated --quiet --seconds " + std::to_string(seconds);
}

struct SuiteNames {
    const char *sdp;     // as dravik and SDP name it
    const char *cipher;  // GStreamer's srtp-cipher / rtp-cipher
    const char *auth;    // GStreamer's srtp-auth / rtp-auth
};
const SuiteNames kSuites[] = {
    {"AEAD_AES_128_GCM", "aes-128-gcm", "null"},
    {"AES_CM_128_HMAC_SHA1_80", "aes-128-icm", "hmac-sha1-80"},
};

// GStreamer receives dravik's SRTP stream with the key from dravik's SDP
// file and decodes the tone dravik's microphone plays. The SRTCP compounds
// come on the same port (rtcp-mux): srtpdec gives them out on its RTCP pad,
// which must lead somewhere, or the source stops at the first of them.
TEST(Interop, GStreamerDecodesDravikOverSrtp) {
    const std::string missing =
        missing_gstreamer({"udpsrc", "srtpdec", "rtpopusdepay", "opusdec", "audioconvert", "audioresample"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    for (const SuiteNames &suite : kSuites) {
        SCOPED_TRACE(suite.sdp);
        TempDir dir;
        const int gst_port = free_port(), own_port = free_port();
        const std::string sdp = dir.file("dravik.sdp");
        Tool dravik(dravik_call(4.0) + " --listen 127.0.0.1:" + std::to_string(own_port) +
                        " --peer 127.0.0.1:" + std::to_string(gst_port) + " --sdp-out " + sdp +
                        " --srtp-suite " + suite.sdp + " --sim-tone 440",
                    dir.file("dravik.log"));
        const std::string text = wait_for_file(sdp);
        ASSERT_FALSE(text.empty()) << "dravik wrote no SDP file\n" << dravik.output();
        const std::string crypto = attribute(text, "crypto");
        ASSERT_NE(crypto.find(suite.sdp), std::string::npos) << text;
        const std::string key = hex_of_base64(crypto.substr(crypto.find("inline:") + 7));
        const std::string ssrc = attribute(text, "ssrc").substr(0, attribute(text, "ssrc").find(' '));
        const std::string raw = dir.file("gst.raw");
        const std::string caps =
            std::string("application/x-srtp,media=audio,clock-rate=48000,encoding-name=OPUS,") +
            "payload=111,ssrc=(uint)" + ssrc + ",srtp-key=(buffer)" + key + ",srtp-cipher=" + suite.cipher +
            ",srtp-auth=" + suite.auth + ",srtcp-cipher=" + suite.cipher + ",srtcp-auth=" + suite.auth;
        Tool gst("gst-launch-1.0 -q udpsrc address=127.0.0.1 port=" + std::to_string(gst_port) + " caps='" +
                     caps +
                     "' ! srtpdec name=dec ! rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
                     "audio/x-raw,format=S16LE,rate=16000,channels=1 ! filesink location=" +
                     raw + " dec.rtcp_src ! fakesink async=false",
                 dir.file("gst.log"));
        int status = -1;
        ASSERT_TRUE(dravik.wait(30.0, &status)) << "dravik did not end";
        ASSERT_EQ(status, 4) << "GStreamer only listens: no peer is heard\n" << dravik.output();
        gst.stop();
        const std::vector<int16_t> heard = tail(read_raw(raw), 16000, 2.0);
        ASSERT_GE(heard.size(), 16000u) << "GStreamer decoded less than a second\n" << gst.output();
        EXPECT_GT(tone_share(heard, 16000, 440.0), 0.5) << gst.output();
        EXPECT_GT(rms(heard), 300.0);
        EXPECT_LT(rms(heard), 20000.0);
        EXPECT_EQ(gst.output().find("WARN"), std::string::npos) << gst.output();
    }
}

// A stream GStreamer sends dravik, and what dravik must make of it.
struct Sent {
    const char *name;
    const char *pipeline;  // up to the payloader, with pt=PT
    const char *rtpmap;    // the SDP's a=rtpmap value after the payload type
    int payload_type;
    const char *dravik_codec;
    bool right_key;
};

// dravik takes GStreamer's SRTP stream (Opus, and L16 under a payload type
// of GStreamer's choosing) from an SDP file the test writes, and plays the
// tone; under another key than the SDP's, every packet is a bad tag and
// nothing is played.
TEST(Interop, DravikPlaysGStreamersSrtpStream) {
    const std::string missing =
        missing_gstreamer({"audiotestsrc", "opusenc", "rtpopuspay", "rtpL16pay", "srtpenc", "udpsink"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    const Sent cases[] = {
        {"opus",
         "audiotestsrc freq=440 volume=0.3 is-live=true num-buffers=150 samplesperbuffer=960 ! "
         "audio/x-raw,rate=48000,channels=1 ! opusenc ! rtpopuspay pt=111",
         "opus/48000/2", 111, "opus", true},
        {"L16 as type 96",
         "audiotestsrc freq=440 volume=0.3 is-live=true num-buffers=150 samplesperbuffer=320 ! "
         "audio/x-raw,format=S16BE,rate=16000,channels=1 ! rtpL16pay pt=96 min-ptime=20000000 "
         "max-ptime=20000000",
         "L16/16000/1", 96, "l16", true},
        {"another key",
         "audiotestsrc freq=440 volume=0.3 is-live=true num-buffers=150 samplesperbuffer=960 ! "
         "audio/x-raw,rate=48000,channels=1 ! opusenc ! rtpopuspay pt=111",
         "opus/48000/2", 111, "opus", false},
    };
    const std::string key = "101112131415161718191a1b1c1d1e1f202122232425262728292a2b";
    const std::string other_key = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b";
    for (const Sent &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const int own_port = free_port(), far_port = free_port();
        const std::string pt = std::to_string(c.payload_type);
        const std::string sdp = dir.file("gst.sdp");
        {
            std::ofstream out(sdp);
            out << "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=gstreamer\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                << "m=audio " << far_port << " RTP/SAVP " << pt << "\r\na=rtpmap:" << pt << " " << c.rtpmap
                << "\r\na=ptime:20\r\na=crypto:1 AEAD_AES_128_GCM inline:" << base64_of_hex(key) << "\r\n";
        }
        const std::string recording = dir.file("heard.wav");
        Tool dravik(dravik_call(5.0) + " --listen 127.0.0.1:" + std::to_string(own_port) + " --sdp-in " +
                        sdp + " --codec " + c.dravik_codec + " --record " + recording,
                    dir.file("dravik.log"));
        wait_until_bound(own_port);
        Tool gst(std::string("gst-launch-1.0 -q ") + c.pipeline +
                     " ssrc=4660 ! srtpenc key=" + (c.right_key ? key : other_key) +
                     " rtp-cipher=aes-128-gcm rtp-auth=null rtcp-cipher=aes-128-gcm rtcp-auth=null ! "
                     "udpsink host=127.0.0.1 port=" +
                     std::to_string(own_port),
                 dir.file("gst.log"));
        int status = -1;
        ASSERT_TRUE(dravik.wait(30.0, &status)) << "dravik did not end";
        const std::string report = dravik.output();
        ASSERT_EQ(status, c.right_key ? 0 : 4) << report;  // a stream under another key is no one heard
        gst.stop();
        const std::vector<int16_t> heard = read_samples(recording);
        if (c.right_key) {
            EXPECT_GE(number_after(report, "peer another address", "ssrc 00001234: "), 100) << report;
            EXPECT_NE(report.find("rejected in all: 0"), std::string::npos) << report;
            const std::vector<int16_t> part = heard_part(heard, 16000);
            ASSERT_GE(part.size(), 16000u) << report;
            EXPECT_GT(tone_share(part, 16000, 440.0), 0.5) << report;
            EXPECT_GT(rms(part), 300.0) << report;
        } else {
            EXPECT_GE(number_after(report, "rejected from another address", "bad tag "), 100) << report;
            EXPECT_EQ(report.find("ssrc 00001234:"), std::string::npos) << report;
            EXPECT_LT(rms(heard), 1.0) << "nothing is played";
        }
    }
}

// ffmpeg decodes dravik's plain and SRTP (AES_CM_128_HMAC_SHA1_80, the one
// suite it has) streams from dravik's own SDP file, with the port it is to
// listen on put in the m= line.
TEST(Interop, FfmpegDecodesDravikFromItsSdpFile) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const char *modes[] = {"--protect none", "--protect srtp --srtp-suite AES_CM_128_HMAC_SHA1_80"};
    for (const char *mode : modes) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const int own_port = free_port();
        int ffmpeg_port = free_port();
        while (!udp_port_is_free(ffmpeg_port + 1)) ffmpeg_port = free_port();  // its RTCP port
        const std::string sdp = dir.file("dravik.sdp");
        Tool dravik(dravik_call(5.0) + " --listen 127.0.0.1:" + std::to_string(own_port) +
                        " --peer 127.0.0.1:" + std::to_string(ffmpeg_port) + " " + mode + " --sdp-out " +
                        sdp + " --sim-tone 440",
                    dir.file("dravik.log"));
        std::string text = wait_for_file(sdp);
        ASSERT_FALSE(text.empty()) << dravik.output();
        const std::string from = "m=audio " + std::to_string(own_port);
        ASSERT_NE(text.find(from), std::string::npos) << text;
        text.replace(text.find(from), from.size(), "m=audio " + std::to_string(ffmpeg_port));
        const std::string ffmpeg_sdp = dir.file("ffmpeg.sdp");
        std::ofstream(ffmpeg_sdp) << text;
        const std::string wav = dir.file("ffmpeg.wav");
        // It ends by itself after 2 s of audio, within the call.
        Tool ffmpeg("ffmpeg -nostdin -hide_banner -loglevel warning -protocol_whitelist file,udp,rtp -i " +
                        ffmpeg_sdp + " -t 2 -ac 1 -ar 16000 -y " + wav,
                    dir.file("ffmpeg.log"));
        int status = -1;
        EXPECT_TRUE(ffmpeg.wait(30.0, &status)) << ffmpeg.output();
        EXPECT_EQ(status, 0) << ffmpeg.output();
        ASSERT_TRUE(dravik.wait(30.0, &status));
        EXPECT_EQ(status, 4) << "ffmpeg only listens: no peer is heard\n" << dravik.output();
        const std::vector<int16_t> heard = heard_part(read_samples(wav), 16000);
        ASSERT_GE(heard.size(), 16000u) << ffmpeg.output() << dravik.output();
        EXPECT_GT(tone_share(heard, 16000, 440.0), 0.5) << ffmpeg.output();
        EXPECT_GT(rms(heard), 300.0);
    }
}

// Two dravik endpoints, each started with the other's SDP file to come:
// the first sends at once and takes the other's key when its file appears
// (what came before is counted as "no key"); each hears the other's tone.
// Over IPv4 and IPv6, and with SFrame end to end inside SRTP, each stream
// then named by its sender's KID.
TEST(Interop, TwoEndpointsCallOverSrtpWithEachOthersSdpFile) {
    struct Case {
        const char *host;
        bool e2e;
    } cases[] = {{"127.0.0.1", false}, {"127.0.0.1", true}, {"[::1]", false}};
    for (const Case &c : cases) {
        const char *host = c.host;
        SCOPED_TRACE(std::string(host) + (c.e2e ? " with --e2e sframe" : ""));
        TempDir dir;
        const std::string e2e = c.e2e ? " --e2e sframe --key-file " + write_key(dir) : "";
        const int pa = free_port(), pb = free_port();
        auto endpoint = [&](int own, int far, const char *name, const char *other, const char *hz) {
            return dravik_call(4.0) + " --listen " + host + ":" + std::to_string(own) + " --peer " + host +
                   ":" + std::to_string(far) + " --sdp-out " + dir.file(std::string(name) + ".sdp") +
                   " --sdp-in " + dir.file(std::string(other) + ".sdp") + " --sim-tone " + hz + " --record " +
                   dir.file(std::string(name) + ".wav") + e2e;
        };
        Tool a(endpoint(pa, pb, "a", "b", "440"), dir.file("a.log"));
        ASSERT_FALSE(wait_for_file(dir.file("a.sdp")).empty()) << a.output();
        Tool b(endpoint(pb, pa, "b", "a", "700"), dir.file("b.log"));
        int status_a = -1, status_b = -1;
        ASSERT_TRUE(a.wait(30.0, &status_a));
        ASSERT_TRUE(b.wait(30.0, &status_b));
        const std::string out_a = a.output(), out_b = b.output();
        if (std::string(host) == "[::1]" && out_a.find("cannot") != std::string::npos)
            GTEST_SKIP() << "no IPv6 loopback here: " << out_a;
        ASSERT_EQ(status_a, 0) << out_a;
        ASSERT_EQ(status_b, 0) << out_b;
        EXPECT_NE(out_b.find("rejected in all: 0"), std::string::npos) << out_b;
        EXPECT_EQ(number_after(out_a, "rejected in all", ": "),
                  number_after(out_a, "rejected from", "no key "))
            << out_a;
        const std::vector<int16_t> heard_a = heard_part(read_samples(dir.file("a.wav")), 16000);
        const std::vector<int16_t> heard_b = heard_part(read_samples(dir.file("b.wav")), 16000);
        ASSERT_GE(heard_a.size(), 16000u) << out_a;
        ASSERT_GE(heard_b.size(), 16000u) << out_b;
        EXPECT_GT(tone_share(heard_a, 16000, 700.0), 0.5) << out_a;
        EXPECT_GT(tone_share(heard_b, 16000, 440.0), 0.5) << out_b;
        for (const std::string *out : {&out_a, &out_b}) {
            EXPECT_EQ(out->find("end-to-end: sframe, kid ") != std::string::npos, c.e2e) << *out;
            EXPECT_EQ(out->find("\nstream kid ") != std::string::npos, c.e2e) << *out;
        }
    }
}

// A captured SRTP call reads as RTP in tshark, packet after packet, with
// no malformed packet, and its SRTCP compounds as RTCP.
TEST(Interop, TsharkReadsTheSrtpHeadersOfACapturedCall) {
    if (!have("tshark")) GTEST_SKIP() << "tshark is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "capturing on the loopback interface needs root";
    TempDir dir;
    const int own_port = free_port(), far_port = free_port();
    const std::string capture = dir.file("call.pcap");
    Tool tshark(
        "tshark -i lo -f 'udp dst port " + std::to_string(far_port) + "' -a duration:30 -w " + capture,
        dir.file("tshark.log"));
    bool refused = false;
    const bool ready = capture_started(tshark, &refused);
    if (refused) GTEST_SKIP() << "tshark may not capture here: " << tshark.output();
    ASSERT_TRUE(ready) << "tshark did not start capturing: " << tshark.output();
    // 5 s: the first report goes out within 3.1 s of the start, well before
    // the end, so the capture holds it whatever the last moments hold.
    Tool dravik(dravik_call(5.0) + " --listen 127.0.0.1:" + std::to_string(own_port) + " --peer 127.0.0.1:" +
                    std::to_string(far_port) + " --protect srtp --sdp-out " + dir.file("a.sdp") + " --probe",
                dir.file("dravik.log"));
    int status = -1;
    ASSERT_TRUE(dravik.wait(30.0, &status));
    ASSERT_EQ(status, 4) << "no one answers: no peer is heard\n" << dravik.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the capture writes what it has
    tshark.stop();
    const std::string fields = dir.file("fields.txt");
    ASSERT_EQ(system(("tshark -r " + capture + " -d udp.port==" + std::to_string(far_port) +
                      ",rtp -Y '!rtcp' -T fields -e rtp.seq -e rtp.timestamp -e rtp.p_type -e "
                      "rtp.ext.profile -e _ws.malformed > " +
                      fields + " 2>/dev/null")
                         .c_str()),
              0);
    std::istringstream lines(read_text(fields));
    std::string line;
    long packets = 0, gaps = 0, malformed = 0, extended = 0;
    unsigned long last_seq = 0, last_ts = 0;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string seq, ts, pt, profile, bad;
        std::getline(f, seq, '\t');
        std::getline(f, ts, '\t');
        std::getline(f, pt, '\t');
        std::getline(f, profile, '\t');
        std::getline(f, bad, '\t');
        ASSERT_FALSE(seq.empty()) << line;
        malformed += !bad.empty();
        extended += !profile.empty();
        EXPECT_EQ(pt, "111");
        const unsigned long s = stoul(seq), t = stoul(ts);
        if (packets++ > 0) gaps += s != (last_seq + 1) % 65536 || t != (last_ts + 960) % 4294967296ul;
        last_seq = s;
        last_ts = t;
    }
    EXPECT_GT(packets, 100);
    EXPECT_EQ(gaps, 0);
    EXPECT_EQ(malformed, 0);
    EXPECT_GT(extended, 0) << "the probe's stamps ride in a header extension";
    // The SRTCP compounds share the port; their first 8 bytes are in clear.
    const std::string compounds = dir.file("rtcp.txt");
    ASSERT_EQ(system(("tshark -r " + capture + " -d udp.port==" + std::to_string(far_port) +
                      ",rtp -Y rtcp -T fields -e rtcp.pt > " + compounds + " 2>/dev/null")
                         .c_str()),
              0);
    EXPECT_NE(read_text(compounds).find("200"), std::string::npos) << "no sender report";
}

}  // namespace

// The RTCP of a captured `--protect none` call, as tshark decodes it (the
// compounds ride on the RTP port): every endpoint's sender reports, each
// with a report block about the other's stream, its SDES CNAME, and its BYE
// at the end; nothing malformed and no expert note.
TEST(Interop, TsharkDecodesThePlainRtcpOfACapturedCall) {
    if (!have("tshark")) GTEST_SKIP() << "tshark is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "capturing on the loopback interface needs root";
    TempDir dir;
    const int pa = free_port(), pb = free_port();
    const std::string capture = dir.file("call.pcap");
    // It stops by itself, well after the call, with every packet written.
    Tool tshark("tshark -i lo -f 'udp port " + std::to_string(pa) + "' -a duration:16 -w " + capture,
                dir.file("tshark.log"));
    bool refused = false;
    const bool ready = capture_started(tshark, &refused);
    if (refused) GTEST_SKIP() << "tshark may not capture here: " << tshark.output();
    ASSERT_TRUE(ready) << "tshark did not start capturing: " << tshark.output();
    auto endpoint = [&](int own, int far, const char *hz) {
        return dravik_call(4.0) + " --listen 127.0.0.1:" + std::to_string(own) +
               " --peer 127.0.0.1:" + std::to_string(far) + " --protect none --sim-tone " + hz;
    };
    {
        Tool b(endpoint(pb, pa, "700"), dir.file("b.log"));
        Tool a(endpoint(pa, pb, "440"), dir.file("a.log"));
        int status = -1;
        ASSERT_TRUE(a.wait(30.0, &status));
        ASSERT_EQ(status, 0) << a.output();
        ASSERT_TRUE(b.wait(30.0, &status));
        ASSERT_EQ(status, 0) << b.output();
    }
    ASSERT_TRUE(tshark.wait(60.0)) << tshark.output();
    const std::string fields = dir.file("fields.txt");
    ASSERT_EQ(system(("tshark -r " + capture + " -d udp.port==" + std::to_string(pa) +
                      ",rtp -Y rtcp -T fields -E 'separator=;' -e rtcp.pt -e rtcp.senderssrc -e "
                      "rtcp.sdes.text -e rtcp.ssrc.identifier -e _ws.malformed -e _ws.expert > " +
                      fields + " 2>/dev/null")
                         .c_str()),
              0);
    // Per endpoint's SSRC: its reports, its CNAME, whom its blocks were
    // about, and whether it said BYE.
    struct Sender {
        int reports = 0;
        std::set<std::string> cnames, reported;
        bool bye = false;
    };
    std::map<std::string, Sender> senders;
    std::istringstream lines(read_text(fields));
    std::string line;
    long compounds = 0, malformed = 0;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string types, ssrc, cname, blocks, bad, expert;
        std::getline(f, types, ';');
        std::getline(f, ssrc, ';');
        std::getline(f, cname, ';');
        std::getline(f, blocks, ';');
        std::getline(f, bad, ';');
        std::getline(f, expert, ';');
        ++compounds;
        malformed += !bad.empty() || !expert.empty();
        Sender &s = senders[ssrc];
        EXPECT_TRUE(types.rfind("200,202", 0) == 0 || types.rfind("201,202", 0) == 0) << line;
        s.reports += types.rfind("200", 0) == 0;
        s.bye = s.bye || types.find("203") != std::string::npos;
        s.cnames.insert(cname);
        std::istringstream ids(blocks);
        for (std::string id; std::getline(ids, id, ',');)
            if (id != ssrc) s.reported.insert(id);
    }
    EXPECT_EQ(malformed, 0) << read_text(fields);
    EXPECT_GE(compounds, 4) << read_text(fields);
    ASSERT_EQ(senders.size(), 2u) << read_text(fields);
    for (const auto &entry : senders) {
        SCOPED_TRACE(entry.first);
        const Sender &s = entry.second;
        const std::string other =
            entry.first == senders.begin()->first ? senders.rbegin()->first : senders.begin()->first;
        EXPECT_GE(s.reports, 2) << "a sender report during the call and with the BYE";
        EXPECT_TRUE(s.bye);
        ASSERT_EQ(s.cnames.size(), 1u);
        EXPECT_EQ(s.cnames.begin()->size(), 16u);
        EXPECT_EQ(s.reported, std::set<std::string>{other}) << "its blocks are about the other's stream";
    }
}
