// The compounds this endpoint builds, unprotected, as another decoder reads
// them: written into a capture file (raw IPv4 and UDP, 198.18.0.1 to
// 198.18.0.2; nothing is sent) that tshark decodes as RTCP with every field
// where it belongs and no malformed packet.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "net/rtcp.h"
#include "support/temp_dir.h"

namespace {

void put16(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put32le(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One record of a pcap file of raw IPv4: the IP and UDP headers (UDP
// checksum 0: none) around `payload`.
void add_record(std::vector<uint8_t> &file, const std::vector<uint8_t> &payload, uint32_t second) {
    std::vector<uint8_t> ip = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 198, 18, 0, 1, 198, 18, 0, 2};
    const size_t total = 20 + 8 + payload.size();
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    put16(ip, 5004);
    put16(ip, 5004);
    put16(ip, static_cast<uint32_t>(8 + payload.size()));
    put16(ip, 0);
    ip.insert(ip.end(), payload.begin(), payload.end());
    put32le(file, second);
    put32le(file, 0);
    put32le(file, static_cast<uint32_t>(ip.size()));
    put32le(file, static_cast<uint32_t>(ip.size()));
    file.insert(file.end(), ip.begin(), ip.end());
}

std::vector<uint8_t> built(bool sr, size_t blocks, bool bye) {
    RtcpCompound p;
    p.ssrc = 0x5EED0001;
    p.has_sender_info = sr;
    p.sender.ntp = ntp_from_ns(1'700'000'000'000'000'000LL);
    p.sender.rtp_timestamp = 123456;
    p.sender.packets = 250;
    p.sender.octets = 11750;
    p.blocks = blocks;
    for (size_t i = 0; i < blocks; ++i) {
        p.block[i].ssrc = 0x0BEE0000 + static_cast<uint32_t>(i);
        p.block[i].fraction_lost = 32;
        p.block[i].cumulative_lost = 5;
        p.block[i].highest_sequence = 70000;
        p.block[i].jitter = 96;
        p.block[i].lsr = 0x11112222;
        p.block[i].dlsr = 0x00010000;
    }
    const uint32_t words[3] = {1, 2, 3};
    make_cname(words, p.cname);
    p.cname_length = 16;
    p.bye = bye;
    std::vector<uint8_t> out(kMaxRtcpBytes);
    out.resize(write_rtcp(p, out.data(), out.size()));
    return out;
}

std::string run(const std::string &command) {
    std::string text;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    pclose(pipe);
    return text;
}

TEST(RtcpWire, TsharkDecodesSrRrSdesAndByeWithNothingMalformed) {
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    test_support::TempDir dir;
    std::vector<uint8_t> file;
    put32le(file, 0xA1B2C3D4);  // pcap, microseconds
    put16(file, 0x0200);        // version 2.4, little-endian as the rest
    put16(file, 0x0400);
    put32le(file, 0);
    put32le(file, 0);
    put32le(file, 65535);
    put32le(file, 101);  // LINKTYPE_RAW: IPv4 packets
    add_record(file, built(true, 2, false), 1);
    add_record(file, built(false, 1, false), 2);
    add_record(file, built(false, 0, true), 3);
    const std::string path = dir.file("rtcp.pcap");
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(file.data(), 1, file.size(), f), file.size());
    fclose(f);

    const std::string decoded =
        run("tshark -r " + path +
            " -d udp.port==5004,rtcp -T fields -E 'separator=;' -e rtcp.pt "
            "-e rtcp.senderssrc -e rtcp.sdes.text -e rtcp.ssrc.ext_high -e rtcp.ssrc.cum_nr "
            "-e rtcp.ssrc.jitter -e rtcp.ssrc.fraction -e rtcp.ssrc.lsr -e "
            "rtcp.ssrc.dlsr -e rtcp.sender.packetcount -e _ws.malformed "
            "-e _ws.expert 2>/dev/null");
    // Per packet: types; sender; CNAME; per block: extended highest
    // sequence, cumulative lost, jitter, fraction, LSR, DLSR; the SR's
    // packet count; nothing malformed, no expert note.
    const std::vector<std::string> expected = {
        "200,202;0x5eed0001;AAAAAQAAAAIAAAAD;70000,70000;5,5;96,96;32,32;286335522,286335522;65536,65536;250;"
        ";",
        "201,202;0x5eed0001;AAAAAQAAAAIAAAAD;70000;5;96;32;286335522;65536;;;",
        "201,202,203;0x5eed0001;AAAAAQAAAAIAAAAD;;;;;;;;;",
    };
    std::string want;
    for (const std::string &line : expected) want += line + "\n";
    EXPECT_EQ(decoded, want);
    const std::string verbose = run("tshark -r " + path + " -d udp.port==5004,rtcp -V 2>&1");
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("Goodbye"), std::string::npos) << verbose;
}

}  // namespace
