// The call's protection and SDP options on the command line: each bad
// combination or far description is refused before the call with status 2
// and a message that says what is wrong or what differs.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "support/call_tools.h"
#include "support/dravik_run.h"
#include "support/temp_dir.h"

namespace {

using test_support::dravik;
using test_support::Outcome;
using test_support::TempDir;

const char kGcmKey[] = "ECAwQFBgcICQoLDA0ODwAQIDBAUGBwgJCgsMDQ==";

std::string write(const TempDir &dir, const std::string &name, const std::string &text) {
    const std::string path = dir.file(name);
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
}

std::string description(const std::string &proto, const std::string &rtpmap, const std::string &extra) {
    return "v=0\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 20999 " + proto + " 96\r\na=rtpmap:96 " + rtpmap +
           "\r\n" + extra;
}

TEST(CallProtectionOptions, BadCombinationsAndDescriptionsAreRefusedSayingWhy) {
    TempDir dir;
    const std::string crypto = std::string("a=crypto:1 AEAD_AES_128_GCM inline:") + kGcmKey + "\r\n";
    const std::string opus = write(dir, "opus.sdp", description("RTP/SAVP", "opus/48000/2", crypto));
    const std::string l16_8k = write(dir, "l16.sdp", description("RTP/SAVP", "L16/8000/1", crypto));
    const std::string plain = write(dir, "plain.sdp", description("RTP/AVP", "opus/48000/2", ""));
    const std::string broken = write(dir, "broken.sdp", "v=0\r\nm=audio x\r\n");
    struct Case {
        std::string arguments;
        std::string says;
    } cases[] = {
        {"--sdp-in " + opus + " --protect dravik", "not --protect dravik"},
        {"--peer 127.0.0.1:20998 --srtp-suite AES_CM_128_HMAC_SHA1_80 --protect none", "--srtp-suite needs"},
        {"--protect srtp", "need a --peer or an --sdp-in"},
        {"--sdp-in " + opus + " --codec l16", "takes opus/48000, not L16"},
        {"--sdp-in " + l16_8k + " --codec l16", "L16 is 8000 Hz"},
        {"--sdp-in " + opus + " --srtp-suite AES_CM_128_HMAC_SHA1_80", "not AES_CM_128_HMAC_SHA1_80"},
        {"--sdp-in " + plain, "--protect none"},
        {"--sdp-in " + opus + " --protect none", "--protect is none"},
        {"--sdp-in " + broken, "line 2"},
        {"--sdp-in " + dir.file("missing.sdp"), "cannot open"},
        {"--srtp-suite AES_256", "--srtp-suite: wants"},
        {"--protect tls", "--protect: wants"},
        {"--peer 127.0.0.1:20998 --protect srtp --sdp-streams " + opus, "--sdp-streams needs --sdp-in"},
        {"--sdp-in " + plain + " --protect none --sdp-streams " + opus, "--sdp-streams needs"},
        {"--sdp-in " + opus + " --sdp-streams " + plain,
         "--sdp-streams " + plain + ": audio section 1 is RTP/AVP"},
        {"--sdp-in " + opus + " --sdp-streams " + dir.file("missing.sdp"), "cannot open"},
    };
    for (const Case &c : cases) {
        const Outcome run = dravik("call --simulated --seconds 0.2 " + c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
    }
}

// Under --protect none every start says that the call is open to anyone.
TEST(CallProtectionOptions, PlainRtpWarnsOnEveryStart) {
    TempDir dir;
    const std::string sdp = dir.file("own.sdp");
    const Outcome run = dravik(
        "call --simulated --quiet --seconds 0.2 --listen 127.0.0.1:0 --peer 127.0.0.1:20997 "
        "--protect none --sdp-out " +
        sdp);
    EXPECT_EQ(run.status, 4) << run.output;  // no one answers at the peer's address
    EXPECT_NE(run.output.find("warning: --protect none"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("protection none"), std::string::npos) << run.output;
}

// --e2e sframe on top of each protection of the hop: the report names both,
// each start says what stays open or what a description cannot tell its
// reader, and the senders' keys need the key file whatever the hop. The
// peer listens nowhere (status 4: no peer heard): only what a start says is
// checked.
TEST(CallProtectionOptions, EndToEndProtectionGoesWithEveryHop) {
    TempDir dir;
    const std::string key = test_support::write_key(dir);
    const std::string peer = " --listen 127.0.0.1:0 --peer 127.0.0.1:20996";
    struct Case {
        std::string arguments;
        int status;
        std::vector<std::string> says;
        std::string never;
    } cases[] = {
        {"--protect dravik --key-file " + key + peer, 4, {"end-to-end: sframe", "hop dravik"}, "warning"},
        {"--protect srtp --sdp-out " + dir.file("srtp.sdp") + " --key-file " + key + peer,
         4,
         {"hop srtp", "warning: --sdp-out with --e2e sframe"},
         "warning: --protect none"},
        {"--protect none --key-file " + key + peer,
         4,
         {"hop none", "warning: --protect none: the RTP headers"},
         "anyone on the path can listen and speak"},
        {"--protect srtp" + peer, 1, {"--e2e sframe needs --key-file"}, "end-to-end: sframe"},
        {"--protect none --virtual-time --seed 5",
         0,
         {"hop none", "stream kid ", "rejected in all: 0"},
         "anyone on the path can listen and speak"},
        {"--protect srtp --virtual-time --seed 5", 2, {"need a --peer or an --sdp-in"}, "end-to-end"},
    };
    for (const Case &c : cases) {
        const Outcome run = dravik("call --simulated --quiet --seconds 0.4 --e2e sframe " + c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
        for (const std::string &says : c.says)
            EXPECT_NE(run.output.find(says), std::string::npos) << c.arguments << "\n" << run.output;
        EXPECT_EQ(run.output.find(c.never), std::string::npos) << c.arguments << "\n" << run.output;
    }
}

}  // namespace
