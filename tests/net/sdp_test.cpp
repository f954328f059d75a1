// Session descriptions: this endpoint's description read back, the far
// side's taken (payload types, key, suite, address) or refused with what
// differs, bad input of every kind refused with a reason, and the file
// written for its owner only.
#include "net/sdp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

const uint8_t kKey[kMaxSrtpKeyBytes] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0,
                                        0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05,
                                        0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

MediaTerms srtp_terms(SrtpSuite suite = SrtpSuite::AeadAes128Gcm) {
    MediaTerms t;
    t.protect = ProtectionKind::Srtp;
    t.protect_chosen = true;
    t.suite = suite;
    return t;
}

// What one endpoint writes is what the other takes: address, port, the
// codec it sends and its payload type, suite and key.
TEST(Sdp, OwnDescriptionIsTakenByTheFarSide) {
    struct Case {
        SrtpSuite suite;
        CodecKind codec;
        std::vector<std::string> lines;
        uint8_t payload_type;
    } cases[] = {
        {SrtpSuite::AeadAes128Gcm,
         CodecKind::Opus,
         {"m=audio 40000 RTP/SAVP 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 useinbandfec=1;minptime=10",
          "a=crypto:1 AEAD_AES_128_GCM inline:"},
         kPayloadOpus},
        {SrtpSuite::AesCm128HmacSha1_80,
         CodecKind::L16,
         {"m=audio 40000 RTP/SAVP 112", "a=rtpmap:112 L16/16000/1",
          "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"},
         kPayloadL16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(srtp_suite_name(c.suite));
        const SessionDescription own = own_description(srtp_terms(c.suite), "127.0.0.1", 40000, 0xDEADBEEF,
                                                       "me", c.codec, 16000, 20, kKey);
        const std::string text = format_sdp(own, 42);
        std::vector<std::string> lines = c.lines;
        for (const char *common :
             {"v=0", "c=IN IP4 127.0.0.1", "t=0 0", "a=ptime:20", "a=ssrc:3735928559 cname:me", "a=rtcp-mux"})
            lines.push_back(common);
        lines.push_back(std::string("a=extmap:1 ") + kStampExtensionUri);
        for (const std::string &line : lines)
            EXPECT_NE(text.find(line + (line.back() == ':' ? "" : "\r\n")), std::string::npos) << line << "\n"
                                                                                               << text;
        SessionDescription read;
        std::string error;
        ASSERT_TRUE(parse_sdp(text, &read, &error)) << error;
        EXPECT_EQ(read.address, "127.0.0.1");
        EXPECT_EQ(read.port, 40000);
        EXPECT_EQ(read.ssrc, 0xDEADBEEFu);
        EXPECT_EQ(read.stamp_extension_id, kStampExtensionId);
        MediaTerms far;
        far.protect = ProtectionKind::Srtp;
        std::string peer;
        ASSERT_TRUE(take_far_description(read, c.codec, 16000, &far, &peer, &error)) << error;
        EXPECT_EQ(peer, "127.0.0.1:40000");
        EXPECT_EQ(far.suite, c.suite);
        ASSERT_TRUE(far.have_far_key);
        EXPECT_TRUE(std::equal(kKey, kKey + srtp_key_bytes(c.suite), far.far_key.begin()));
        EXPECT_EQ(far.codec_of[c.payload_type], c.payload_type);
        EXPECT_EQ(far.send_payload_type, c.payload_type);
    }
}

// A far side of its own numbering, IPv6, LF line ends, other media and
// attributes: its payload types are mapped and answered with.
TEST(Sdp, TheFarSidesPayloadTypesAndAddressAreTaken) {
    const std::string text =
        "v=0\no=x 1 1 IN IP6 ::1\ns=-\nc=IN IP6 ::1\nt=0 0\na=group:BUNDLE 0\n"
        "m=audio 5004 RTP/SAVPF 0 97 96\na=rtpmap:96 OPUS/48000/2\na=rtpmap:97 L16/16000\n"
        "a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:AAAA\n"
        "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:ECAwQFBgcICQoLDA0ODwAQIDBAUGBwgJCgsMDQ4P|2^31\n"
        "m=video 5006 RTP/AVP 98\na=rtpmap:98 VP8/90000\n";
    SessionDescription far;
    std::string error, peer;
    ASSERT_TRUE(parse_sdp(text, &far, &error)) << error;
    MediaTerms terms;
    terms.protect = ProtectionKind::Srtp;
    ASSERT_TRUE(take_far_description(far, CodecKind::L16, 16000, &terms, &peer, &error)) << error;
    EXPECT_EQ(peer, "[::1]:5004");
    EXPECT_EQ(terms.codec_of[96], kPayloadOpus);
    EXPECT_EQ(terms.codec_of[97], kPayloadL16);
    EXPECT_EQ(terms.codec_of[98], 0);
    EXPECT_EQ(terms.send_payload_type, 97);
    EXPECT_EQ(terms.suite, SrtpSuite::AesCm128HmacSha1_80) << "the first suite taken here";
    const std::string answer =
        format_sdp(own_description(terms, "::1", 6000, 1, "c", CodecKind::L16, 16000, 20, kKey), 1);
    EXPECT_NE(answer.find("m=audio 6000 RTP/SAVP 97\r\na=rtpmap:97 L16/16000/1\r\n"), std::string::npos)
        << answer;
    EXPECT_NE(answer.find("c=IN IP6 ::1\r\n"), std::string::npos) << answer;
}

// Each mismatch is refused, and the message names what differs.
TEST(Sdp, MismatchesAreRefusedSayingWhatDiffers) {
    const std::string gcm = "a=crypto:1 AEAD_AES_128_GCM inline:ECAwQFBgcICQoLDA0ODwAQIDBAUGBwgJCgsMDQ==\n";
    const std::string head = "v=0\nc=IN IP4 127.0.0.1\nm=audio 5004 ";
    struct Case {
        const char *name;
        std::string text;
        CodecKind codec;
        int rate;
        ProtectionKind protect;
        bool suite_chosen;
        SrtpSuite suite;
        const char *says;
    } cases[] = {
        {"codec", head + "RTP/SAVP 97\na=rtpmap:97 L16/16000/1\n" + gcm, CodecKind::Opus, 16000,
         ProtectionKind::Srtp, false, SrtpSuite::AeadAes128Gcm, "takes L16/16000, not Opus"},
        {"L16 rate", head + "RTP/SAVP 97\na=rtpmap:97 L16/8000/1\n" + gcm, CodecKind::L16, 16000,
         ProtectionKind::Srtp, false, SrtpSuite::AeadAes128Gcm, "L16 is 8000 Hz"},
        {"suite", head + "RTP/SAVP 111\na=rtpmap:111 opus/48000/2\n" + gcm, CodecKind::Opus, 16000,
         ProtectionKind::Srtp, true, SrtpSuite::AesCm128HmacSha1_80,
         "AEAD_AES_128_GCM, not AES_CM_128_HMAC_SHA1_80"},
        {"no suite", head + "RTP/SAVP 111\na=rtpmap:111 opus/48000/2\n", CodecKind::Opus, 16000,
         ProtectionKind::Srtp, false, SrtpSuite::AeadAes128Gcm, "no SRTP suite"},
        {"plain offered to srtp", head + "RTP/AVP 111\na=rtpmap:111 opus/48000/2\n", CodecKind::Opus, 16000,
         ProtectionKind::Srtp, false, SrtpSuite::AeadAes128Gcm, "--protect none"},
        {"srtp offered to none", head + "RTP/SAVP 111\na=rtpmap:111 opus/48000/2\n" + gcm, CodecKind::Opus,
         16000, ProtectionKind::None, false, SrtpSuite::AeadAes128Gcm, "--protect is none"},
        {"frame length", head + "RTP/AVP 111\na=rtpmap:111 opus/48000/2\na=ptime:40\n", CodecKind::Opus,
         16000, ProtectionKind::None, false, SrtpSuite::AeadAes128Gcm, "40 ms"},
        {"opus channels", head + "RTP/AVP 111\na=rtpmap:111 opus/48000/1\n", CodecKind::Opus, 16000,
         ProtectionKind::None, false, SrtpSuite::AeadAes128Gcm, "1 channel(s)"},
        {"refused stream", "v=0\nc=IN IP4 127.0.0.1\nm=audio 0 RTP/AVP 111\na=rtpmap:111 opus/48000/2\n",
         CodecKind::Opus, 16000, ProtectionKind::None, false, SrtpSuite::AeadAes128Gcm, "port 0"},
        {"profile", head + "UDP/TLS/RTP/SAVPF 111\na=rtpmap:111 opus/48000/2\n", CodecKind::Opus, 16000,
         ProtectionKind::Srtp, false, SrtpSuite::AeadAes128Gcm, "UDP/TLS/RTP/SAVPF"},
        {"extension id",
         head + "RTP/AVP 111\na=rtpmap:111 opus/48000/2\na=extmap:3 " + std::string(kStampExtensionUri) +
             "\n",
         CodecKind::Opus, 16000, ProtectionKind::None, false, SrtpSuite::AeadAes128Gcm, "stamp extension 3"},
        {"dravik", head + "RTP/SAVP 111\na=rtpmap:111 opus/48000/2\n" + gcm, CodecKind::Opus, 16000,
         ProtectionKind::Dravik, false, SrtpSuite::AeadAes128Gcm, "not --protect dravik"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SessionDescription far;
        std::string error, peer;
        ASSERT_TRUE(parse_sdp(c.text, &far, &error)) << error;
        MediaTerms terms;
        terms.protect = c.protect;
        terms.suite_chosen = c.suite_chosen;
        terms.suite = c.suite;
        EXPECT_FALSE(take_far_description(far, c.codec, c.rate, &terms, &peer, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_TRUE(peer.empty());
    }
}

// Bad descriptions are refused with a reason: every prefix of a good one
// that lacks what is needed, and a table of broken lines.
TEST(Sdp, BadInputIsRefusedWithAReason) {
    const std::string good = format_sdp(
        own_description(srtp_terms(), "127.0.0.1", 4000, 7, "c", CodecKind::Opus, 16000, 20, kKey), 9);
    for (size_t cut = 0; cut < good.find("m=audio"); ++cut) {
        SessionDescription d;
        std::string error;
        EXPECT_FALSE(parse_sdp(good.substr(0, cut), &d, &error)) << cut;
        EXPECT_FALSE(error.empty()) << cut;
    }
    const std::string head = "v=0\nc=IN IP4 127.0.0.1\n";
    const std::vector<std::string> bad = {
        "",
        "v=1\n",
        "v=0\nm=audio 4000 RTP/AVP 111\n",
        head + "m=audio 70000 RTP/AVP 111\n",
        head + "m=audio 4000 RTP/AVP 200\n",
        head + "m=audio 4000 RTP/AVP\n",
        head + "m=audio x RTP/AVP 111\n",
        "v=0\nc=IN IP4 1.2.3.4 extra\nm=audio 4000 RTP/AVP 111\n",
        "v=0\nc=IN IP9 1.2.3.4\nm=audio 4000 RTP/AVP 111\n",
        "v=0\nc=IN IP4 host;rm -rf\nm=audio 4000 RTP/AVP 111\n",
        head + "m=audio 4000 RTP/AVP 111\na=rtpmap:111\n",
        head + "m=audio 4000 RTP/AVP 111\na=rtpmap:300 opus/48000/2\n",
        head + "m=audio 4000 RTP/AVP 111\na=rtpmap:111 opus/0/2\n",
        head + "m=audio 4000 RTP/AVP 111\na=rtpmap:111 opus/48000/99\n",
        head + "m=audio 4000 RTP/AVP 111\na=ptime:0\n",
        head + "m=audio 4000 RTP/AVP 111\na=extmap:0 x\n",
        head + "m=audio 4000 RTP/SAVP 111\na=crypto:1 AEAD_AES_128_GCM inline:short\n",
        head +
            "m=audio 4000 RTP/SAVP 111\na=crypto:1 AEAD_AES_128_GCM "
            "inline:ECAwQFBgcICQoLDA0ODwAQIDBAUGBwgJCgsMDQ4P\n",
        head +
            "m=audio 4000 RTP/SAVP 111\na=crypto:1 AEAD_AES_128_GCM "
            "inline:ECAwQFBgcICQoLDA0ODwAQIDBAUGBwgJCgsMDQ==|2^20|1:4\n",
        head + "m=audio 4000 RTP/SAVP 111\na=crypto:1 AEAD_AES_128_GCM key:ECAw\n",
        head + "m=audio 4000 RTP/SAVP 111\na=crypto:1 AEAD_AES_128_GCM inline:!!!!\n",
        head + "m=audio 4000 RTP/AVP 111\nnot a line\n",
        head + "m=audio 4000 RTP/AVP 111\nA=rtpmap:111 opus/48000/2\n",
        head + "m=audio 4000 RTP/AVP 111\na=" + std::string(3000, 'x') + "\n",
        std::string(kMaxSdpBytes + 1, 'v'),
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        SessionDescription d;
        std::string error;
        EXPECT_FALSE(parse_sdp(bad[i], &d, &error)) << i << ": " << bad[i].substr(0, 120);
        EXPECT_FALSE(error.empty()) << i;
        EXPECT_TRUE(d.crypto.empty()) << i << ": no key is kept from a refused description";
    }
}

// A forwarding server's offer of the streams it relays: one m=audio section
// each, keys of either suite, base64 with or without its padding; each
// section's first key taken here is its leg's, in order.
TEST(Sdp, StreamsOfAForwardingServerGiveOneKeyEach) {
    const std::string text =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "m=audio 5000 RTP/SAVP 111\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:111 opus/48000/2\r\n"
        "a=crypto:2 AES_256_CM_HMAC_SHA1_80 inline:AAAA\r\n"
        "a=crypto:3 AEAD_AES_128_GCM inline:ECAwQFBgcICQoLDA0ODwAQIDBAUGBwgJCgsMDQ\r\n"
        "m=video 5002 RTP/SAVP 98\r\na=crypto:1 AEAD_AES_128_GCM inline:AAAA\r\n"
        "m=audio 5004 RTP/SAVP 111\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:111 opus/48000/2\r\n"
        "a=crypto:7 AES_CM_128_HMAC_SHA1_80 inline:ECAwQFBgcICQoLDA0ODwAQIDBAUGBwgJCgsMDQ4P\r\n";
    MediaTerms terms = srtp_terms(SrtpSuite::AesCm128HmacSha1_80);
    terms.suite_chosen = true;
    std::string error;
    ASSERT_TRUE(take_stream_keys(text, &terms, &error)) << error;
    ASSERT_EQ(terms.stream_keys.size(), 2u);
    EXPECT_EQ(terms.stream_keys[0].suite, SrtpSuite::AeadAes128Gcm) << "a leg's suite need not be ours";
    EXPECT_EQ(terms.stream_keys[1].suite, SrtpSuite::AesCm128HmacSha1_80);
    EXPECT_TRUE(std::equal(kKey, kKey + 28, terms.stream_keys[0].bytes.begin()));
    EXPECT_TRUE(std::equal(kKey, kKey + 30, terms.stream_keys[1].bytes.begin()));
    wipe_keys(&terms);
    EXPECT_TRUE(terms.stream_keys.empty());

    const std::string head = "v=0\r\nc=IN IP4 127.0.0.1\r\n";
    const std::string good =
        "m=audio 1 RTP/SAVP 111\r\na=crypto:1 AEAD_AES_128_GCM "
        "inline:ECAwQFBgcICQoLDA0ODwAQIDBAUGBwgJCgsMDQ\r\n";
    std::string many = head;
    for (size_t i = 0; i <= kMaxSdpSections; ++i) many += good;
    const struct {
        const char *name;
        std::string text;
        ProtectionKind protect;
    } bad[] = {
        {"no audio", head + "m=video 1 RTP/SAVP 98\r\n", ProtectionKind::Srtp},
        {"plain section", head + good + "m=audio 2 RTP/AVP 111\r\n", ProtectionKind::Srtp},
        {"no suite taken here",
         head + good +
             "m=audio 2 RTP/SAVP 111\r\na=crypto:1 F8_128_HMAC_SHA1_80 "
             "inline:AAAA\r\n",
         ProtectionKind::Srtp},
        {"a bad key", head + "m=audio 2 RTP/SAVP 111\r\na=crypto:1 AEAD_AES_128_GCM inline:ECAwQ\r\n",
         ProtectionKind::Srtp},
        {"too many sections", many, ProtectionKind::Srtp},
        {"not srtp", head + good, ProtectionKind::None},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        MediaTerms t = srtp_terms();
        t.protect = c.protect;
        error.clear();
        EXPECT_FALSE(take_stream_keys(c.text, &t, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(Sdp, FileIsWrittenWholeForItsOwnerOnly) {
    test_support::TempDir dir;
    const std::string path = dir.file("call.sdp");
    std::string error, text;
    ASSERT_TRUE(write_sdp_file(path, "v=0\r\n", &error)) << error;
    ASSERT_TRUE(write_sdp_file(path, "v=0\r\ns=again\r\n", &error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(read_sdp_file(path, &text, &error)) << error;
    EXPECT_EQ(text, "v=0\r\ns=again\r\n");
    EXPECT_FALSE(read_sdp_file(dir.file("missing.sdp"), &text, &error));
    EXPECT_FALSE(read_sdp_file(dir.path(), &text, &error)) << "a directory";
}

}  // namespace
