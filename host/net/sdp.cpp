#include "net/sdp.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

const char kStampExtensionUri[] = "urn:dravik:rtp-hdrext:sender-monotonic-stamp";

namespace {

constexpr size_t kMaxLines = 512;
constexpr size_t kMaxLineBytes = 2048;

// A decimal number of `text` from `at` within [low, high]; `at` moves past it.
bool read_number(const std::string &text, size_t *at, long low, long high, long *value) {
    size_t i = *at;
    long v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - *at < 10)
        v = v * 10 + (text[i++] - '0');
    if (i == *at || v < low || v > high) return false;
    *at = i;
    *value = v;
    return true;
}

bool whole_number(const std::string &text, long low, long high, long *value) {
    size_t at = 0;
    return read_number(text, &at, low, high, value) && at == text.size();
}

std::vector<std::string> split(const std::string &text, char by) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == by) {
            if (i > start) parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

// Takes padded base64 and base64 without its padding (as some servers
// write SDES keys).
bool decode_base64(const std::string &text, std::vector<uint8_t> *out) {
    if (text.empty() || text.size() % 4 == 1 || text.size() > 256) return false;
    for (char c : text)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
    std::string padded = text;
    while (padded.size() % 4 != 0) padded += '=';
    std::vector<uint8_t> bytes(padded.size() / 4 * 3);
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char *>(padded.data()),
                                  static_cast<int>(padded.size()));
    size_t padding = 0;
    for (size_t i = padded.size(); i > 0 && padded[i - 1] == '='; --i) ++padding;
    OPENSSL_cleanse(&padded[0], padded.size());
    if (n < 0 || padding > 2) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return false;
    }
    bytes.resize(static_cast<size_t>(n) - padding);
    *out = std::move(bytes);
    return true;
}

std::string encode_base64(const uint8_t *data, size_t length) {
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), data, static_cast<int>(length));
    text.resize(static_cast<size_t>(n));
    return text;
}

const CodecRow *codec_of_encoding(const std::string &encoding) {
    for (const CodecRow *codec : codec_table())
        if (strcasecmp(codec->sdp_name, encoding.c_str()) == 0) return codec;
    return nullptr;
}

bool fail(std::string *error, const std::string &why) {
    *error = why;
    return false;
}

// c=IN IP4 <address> or c=IN IP6 <address>.
bool parse_connection(const std::string &value, std::string *address, bool *ipv6, std::string *error) {
    const std::vector<std::string> f = split(value, ' ');
    if (f.size() != 3 || f[0] != "IN" || (f[1] != "IP4" && f[1] != "IP6"))
        return fail(error, "c= line is not 'IN IP4|IP6 ADDRESS': " + value);
    std::string host = f[2].substr(0, f[2].find('/'));  // a multicast TTL is cut off
    if (host.empty() || host.size() > 64) return fail(error, "c= line has no address");
    for (char c : host)
        if (!isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':')
            return fail(error, "c= address is not an IP address: " + host);
    *address = host;
    *ipv6 = f[1] == "IP6";
    return true;
}

bool parse_media(const std::string &value, SessionDescription *d, std::string *error) {
    const std::vector<std::string> f = split(value, ' ');
    long port = 0;
    if (f.size() < 4 || !whole_number(f[1].substr(0, f[1].find('/')), 0, 65535, &port))
        return fail(error, "m=audio line is not 'audio PORT PROTO FORMATS': " + value);
    d->port = static_cast<int>(port);
    d->proto = f[2];
    for (size_t i = 3; i < f.size(); ++i) {
        long pt = 0;
        if (!whole_number(f[i], 0, 127, &pt))
            return fail(error, "m=audio format is no payload type: " + f[i]);
        d->formats.push_back(static_cast<uint8_t>(pt));
    }
    return true;
}

// rtpmap:<pt> <encoding>/<clock>[/<channels>]
bool parse_rtpmap(const std::string &value, SessionDescription *d, std::string *error) {
    size_t at = 0;
    long pt = 0, clock = 0, channels = 1;
    if (!read_number(value, &at, 0, 127, &pt) || at >= value.size() || value[at] != ' ')
        return fail(error, "bad a=rtpmap line: " + value);
    const std::vector<std::string> f = split(value.substr(at + 1), '/');
    if (f.size() < 2 || f.size() > 3 || f[0].size() > 32 || !whole_number(f[1], 1, 1000000, &clock) ||
        (f.size() == 3 && !whole_number(f[2], 1, 8, &channels)))
        return fail(error, "bad a=rtpmap line: " + value);
    d->payloads.push_back(
        SdpPayload{static_cast<uint8_t>(pt), f[0], static_cast<uint32_t>(clock), static_cast<int>(channels)});
    return true;
}

// crypto:<tag> <suite> inline:<key||salt>[|lifetime][|MKI:length] [params]
bool parse_crypto(const std::string &value, SessionDescription *d, std::string *error) {
    const std::vector<std::string> f = split(value, ' ');
    long tag = 0;
    if (f.size() < 3 || !whole_number(f[0], 0, 999999999, &tag) || f[2].compare(0, 7, "inline:") != 0)
        return fail(error, "bad a=crypto line (not 'TAG SUITE inline:KEY')");
    SdpCrypto c;
    if (!find_srtp_suite(f[1], &c.suite)) {
        d->other_suites.push_back(f[1].substr(0, 64));
        return true;
    }
    const std::vector<std::string> parts = split(f[2].substr(7), '|');
    if (parts.empty() || !decode_base64(parts[0], &c.key) || c.key.size() != srtp_key_bytes(c.suite)) {
        OPENSSL_cleanse(c.key.data(), c.key.size());
        return fail(error, std::string("a=crypto key is not ") + std::to_string(srtp_key_bytes(c.suite)) +
                               " bytes of base64 for " + srtp_suite_name(c.suite));
    }
    for (size_t i = 1; i < parts.size(); ++i)
        if (parts[i].find(':') != std::string::npos) {
            OPENSSL_cleanse(c.key.data(), c.key.size());
            return fail(error, "a=crypto key has an MKI, which is not taken here");
        }
    c.tag = static_cast<int>(tag);
    d->crypto.push_back(std::move(c));
    return true;
}

bool parse_extmap(const std::string &value, SessionDescription *d, std::string *error) {
    size_t at = 0;
    long id = 0;
    if (!read_number(value, &at, 1, 255, &id)) return fail(error, "bad a=extmap line: " + value);
    const size_t uri = value.find(' ', at);
    if (uri == std::string::npos) return fail(error, "bad a=extmap line: " + value);
    if (value.compare(uri + 1, std::string::npos, kStampExtensionUri) == 0)
        d->stamp_extension_id = static_cast<int>(id);
    return true;
}

bool parse_attribute(const std::string &value, SessionDescription *d, std::string *error) {
    const size_t colon = value.find(':');
    const std::string name = value.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : value.substr(colon + 1);
    if (name == "rtpmap") return parse_rtpmap(rest, d, error);
    if (name == "crypto") return parse_crypto(rest, d, error);
    if (name == "extmap") return parse_extmap(rest, d, error);
    if (name == "rtcp-mux") d->rtcp_mux = true;
    if (name == "ptime") {
        long ms = 0;
        if (!whole_number(rest, 1, 1000, &ms)) return fail(error, "bad a=ptime line: " + rest);
        d->ptime_ms = static_cast<int>(ms);
    }
    if (name == "ssrc") {
        size_t at = 0;
        long ssrc = 0;
        if (!read_number(rest, &at, 0, 4294967295L, &ssrc)) return fail(error, "bad a=ssrc line: " + rest);
        d->ssrc = static_cast<uint32_t>(ssrc);
        const size_t cname = rest.find(" cname:", at);
        if (cname != std::string::npos) d->cname = rest.substr(cname + 7, 255);
    }
    return true;
}

// Which part of the description a line belongs to.
enum class Section { Session, Audio, OtherMedia };

bool parse_line(const std::string &line, Section *section, SessionDescription *d, bool *have_session_c,
                std::string *error) {
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
        return fail(error, "a line is not TYPE=VALUE: " + line.substr(0, 40));
    const char type = line[0];
    const std::string value = line.substr(2);
    if (type == 'm') {
        if (*section == Section::Audio || value.compare(0, 6, "audio ") != 0 || !d->proto.empty()) {
            *section = Section::OtherMedia;
            return true;
        }
        *section = Section::Audio;
        return parse_media(value, d, error);
    }
    if (*section == Section::OtherMedia) return true;
    if (type == 'c') {
        if (*section == Section::Session) *have_session_c = true;
        return parse_connection(value, &d->address, &d->ipv6, error);
    }
    if (type == 'a' && *section == Section::Audio) return parse_attribute(value, d, error);
    if (type == 'a' && value.compare(0, 7, "extmap:") == 0) return parse_attribute(value, d, error);
    return true;
}

}  // namespace

bool parse_sdp(const std::string &text, SessionDescription *out, std::string *error) {
    *out = SessionDescription{};
    if (text.size() > kMaxSdpBytes) return fail(error, "the description is longer than 64 KiB");
    std::vector<std::string> lines;
    for (const std::string &raw : split(text, '\n')) {
        std::string line = raw;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line.size() > kMaxLineBytes) return fail(error, "a line is longer than 2048 bytes");
        if (lines.size() == kMaxLines) return fail(error, "the description has more than 512 lines");
        lines.push_back(line);
    }
    if (lines.empty() || lines[0] != "v=0") return fail(error, "the description does not start with v=0");
    Section section = Section::Session;
    bool session_c = false;
    std::string bad;
    for (size_t i = 1; i < lines.size(); ++i)
        if (!parse_line(lines[i], &section, out, &session_c, &bad)) {
            for (SdpCrypto &c : out->crypto) OPENSSL_cleanse(c.key.data(), c.key.size());
            out->crypto.clear();
            return fail(error, "line " + std::to_string(i + 1) + ": " + bad);
        }
    if (out->proto.empty()) return fail(error, "the description has no m=audio line");
    if (out->address.empty()) return fail(error, "the description has no c= line for its audio");
    return true;
}

std::string format_sdp(const SessionDescription &d, uint64_t session_id) {
    const std::string ip = d.ipv6 ? "IP6" : "IP4";
    std::string t = "v=0\r\n";
    t += "o=- " + std::to_string(session_id) + " 1 IN " + ip + " " + d.address + "\r\n";
    t += "s=dravik call\r\nc=IN " + ip + " " + d.address + "\r\nt=0 0\r\n";
    t += "m=audio " + std::to_string(d.port) + " " + d.proto;
    for (uint8_t pt : d.formats) t += " " + std::to_string(pt);
    t += "\r\n";
    for (const SdpPayload &p : d.payloads) {
        t += "a=rtpmap:" + std::to_string(p.payload_type) + " " + p.encoding + "/" + std::to_string(p.clock);
        t += "/" + std::to_string(p.channels);
        t += "\r\n";
        const CodecRow *codec = codec_of_encoding(p.encoding);
        if (codec && codec->sdp_fmtp)
            t += "a=fmtp:" + std::to_string(p.payload_type) + " " + codec->sdp_fmtp + "\r\n";
    }
    if (d.ptime_ms) t += "a=ptime:" + std::to_string(d.ptime_ms) + "\r\n";
    t += "a=sendrecv\r\n";
    if (!d.cname.empty()) t += "a=ssrc:" + std::to_string(d.ssrc) + " cname:" + d.cname + "\r\n";
    if (d.stamp_extension_id)
        t += "a=extmap:" + std::to_string(d.stamp_extension_id) + " " + kStampExtensionUri + "\r\n";
    if (d.rtcp_mux) t += "a=rtcp-mux\r\n";
    for (const SdpCrypto &c : d.crypto)
        t += "a=crypto:" + std::to_string(c.tag) + " " + srtp_suite_name(c.suite) +
             " inline:" + encode_base64(c.key.data(), c.key.size()) + "\r\n";
    return t;
}

namespace {

bool is_srtp_profile(const std::string &proto) { return proto == "RTP/SAVP" || proto == "RTP/SAVPF"; }
bool is_plain_profile(const std::string &proto) { return proto == "RTP/AVP" || proto == "RTP/AVPF"; }

bool take_protection(const SessionDescription &far, MediaTerms *terms, std::string *error) {
    const bool srtp = is_srtp_profile(far.proto);
    if (!srtp && !is_plain_profile(far.proto))
        return fail(error, "the far side's stream is " + far.proto + ", not RTP/SAVP or RTP/AVP");
    if (terms->protect == ProtectionKind::Dravik)
        return fail(error, "SDP files describe srtp or none streams, not --protect dravik");
    if (srtp && terms->protect == ProtectionKind::None)
        return fail(error, "the far side protects its stream (" + far.proto + ") but --protect is none");
    if (!srtp && terms->protect == ProtectionKind::Srtp)
        return fail(error, std::string("the far side sends plain RTP (") + far.proto +
                               "): take it with --protect none, or have it use SRTP");
    return true;
}

std::string offered_suites(const SessionDescription &far) {
    std::string list;
    for (const SdpCrypto &c : far.crypto)
        list += std::string(list.empty() ? "" : ", ") + srtp_suite_name(c.suite);
    for (const std::string &s : far.other_suites) list += (list.empty() ? "" : ", ") + s;
    return list.empty() ? "none" : list;
}

bool take_key(const SessionDescription &far, MediaTerms *terms, std::string *error) {
    if (terms->protect != ProtectionKind::Srtp) return true;
    for (const SdpCrypto &c : far.crypto) {
        if (terms->suite_chosen && c.suite != terms->suite) continue;
        terms->suite = c.suite;
        std::copy(c.key.begin(), c.key.end(), terms->far_key.begin());
        terms->have_far_key = true;
        return true;
    }
    if (terms->suite_chosen)
        return fail(error, std::string("the far side offers the SRTP suites ") + offered_suites(far) +
                               ", not " + srtp_suite_name(terms->suite));
    return fail(error, "the far side offers no SRTP suite taken here (offered: " + offered_suites(far) +
                           "; taken: AEAD_AES_128_GCM, AES_CM_128_HMAC_SHA1_80)");
}

// Maps each payload type of the far side to a codec here; refuses a codec
// whose clock or channels differ, and a description without this
// endpoint's codec.
bool take_codecs(const SessionDescription &far, CodecKind codec, int rate, MediaTerms *terms,
                 std::string *error) {
    terms->codec_of.fill(0);
    std::string offered, mismatch;
    for (const SdpPayload &p : far.payloads) {
        if (std::find(far.formats.begin(), far.formats.end(), p.payload_type) == far.formats.end()) continue;
        offered += (offered.empty() ? "" : ", ") + p.encoding + "/" + std::to_string(p.clock);
        const CodecRow *row = codec_of_encoding(p.encoding);
        if (!row) continue;
        const uint32_t clock = row->rtp_clock ? row->rtp_clock : static_cast<uint32_t>(rate);
        if (p.clock != clock || p.channels != row->sdp_channels) {
            mismatch = std::string("the far side's ") + row->title + " is " + std::to_string(p.clock) +
                       " Hz, " + std::to_string(p.channels) + " channel(s); here it is " +
                       std::to_string(clock) + " Hz, " + std::to_string(row->sdp_channels) +
                       " channel(s) (the network rate is " + std::to_string(rate) + " Hz)";
            continue;
        }
        if (!terms->codec_of[p.payload_type]) terms->codec_of[p.payload_type] = row->payload_type;
        if (row->kind == codec && !terms->send_payload_type) terms->send_payload_type = p.payload_type;
    }
    terms->have_far_types = true;
    if (terms->send_payload_type) return true;
    if (!mismatch.empty()) return fail(error, mismatch);
    return fail(error, std::string("the far side takes ") + (offered.empty() ? "no codec" : offered) +
                           ", not " + find_codec(codec)->title);
}

std::string peer_text(const SessionDescription &far) {
    const std::string port = std::to_string(far.port);
    return far.ipv6 ? "[" + far.address + "]:" + port : far.address + ":" + port;
}

}  // namespace

bool take_far_description(const SessionDescription &far, CodecKind codec, int rate, MediaTerms *terms,
                          std::string *peer, std::string *error) {
    if (!take_protection(far, terms, error)) return false;
    if (far.port == 0) return fail(error, "the far side refused the audio stream (port 0)");
    // A receiver here plays 10 and 20 ms frames alike.
    if (far.ptime_ms && far.ptime_ms != 10 && far.ptime_ms != 20)
        return fail(error, "the far side's frames are " + std::to_string(far.ptime_ms) +
                               " ms (a=ptime), here they are 10 or 20 ms");
    if (far.stamp_extension_id && far.stamp_extension_id != kStampExtensionId)
        return fail(error, "the far side numbers the stamp extension " +
                               std::to_string(far.stamp_extension_id) + ", here it is " +
                               std::to_string(kStampExtensionId));
    if (!take_codecs(far, codec, rate, terms, error) || !take_key(far, terms, error)) return false;
    *peer = peer_text(far);
    return true;
}

SessionDescription own_description(const MediaTerms &terms, const std::string &address, int port,
                                   uint32_t ssrc, const std::string &cname, CodecKind codec, int rate,
                                   int frame_ms, const uint8_t *send_key) {
    SessionDescription d;
    d.address = address;
    d.ipv6 = address.find(':') != std::string::npos;
    d.port = port;
    d.proto = terms.protect == ProtectionKind::Srtp ? "RTP/SAVP" : "RTP/AVP";
    const CodecRow *row = find_codec(codec);
    const uint8_t pt = terms.send_payload_type ? terms.send_payload_type : row->payload_type;
    d.formats.push_back(pt);
    const uint32_t clock = row->rtp_clock ? row->rtp_clock : static_cast<uint32_t>(rate);
    d.payloads.push_back(SdpPayload{pt, row->sdp_name, clock, row->sdp_channels});
    d.ptime_ms = frame_ms;
    d.stamp_extension_id = kStampExtensionId;
    d.ssrc = ssrc;
    d.cname = cname;
    d.rtcp_mux = true;
    if (terms.protect == ProtectionKind::Srtp) {
        SdpCrypto c;
        c.tag = 1;
        c.suite = terms.suite;
        c.key.assign(send_key, send_key + srtp_key_bytes(terms.suite));
        d.crypto.push_back(std::move(c));
    }
    return d;
}

bool read_sdp_file(const std::string &path, std::string *text, std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(error, "cannot open " + path + ": " + strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail(error, path + " is not a regular file");
    }
    text->clear();
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text->size() <= kMaxSdpBytes)
        text->append(buffer, static_cast<size_t>(n));
    close(fd);
    if (n < 0) return fail(error, "cannot read " + path + ": " + strerror(errno));
    if (text->size() > kMaxSdpBytes) return fail(error, path + " is longer than 64 KiB");
    return true;
}

bool write_sdp_file(const std::string &path, const std::string &text, std::string *error) {
    const std::string temporary = path + ".part";
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(error, "cannot create " + temporary + ": " + strerror(errno));
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
    const std::string why = strerror(errno);
    unlink(temporary.c_str());
    return fail(error, "cannot write " + path + ": " + why);
}

namespace {

// The text of the session's lines and then section `first`'s up to the
// next m= line, for parse_sdp.
std::string section_text(const std::vector<std::string> &lines, size_t session_end, size_t first) {
    std::string text;
    for (size_t i = 0; i < session_end; ++i) text += lines[i] + "\r\n";
    for (size_t i = first; i < lines.size() && (i == first || lines[i].compare(0, 2, "m=") != 0); ++i)
        text += lines[i] + "\r\n";
    return text;
}

void wipe(std::string *text) {
    if (!text->empty()) OPENSSL_cleanse(&(*text)[0], text->size());
}

}  // namespace

bool parse_sdp_sections(const std::string &text, std::vector<SessionDescription> *out, std::string *error) {
    out->clear();
    if (text.size() > kMaxSdpBytes) return fail(error, "the description is longer than 64 KiB");
    std::vector<std::string> lines;
    for (const std::string &raw : split(text, '\n')) {
        std::string line = raw;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    size_t session_end = 0;
    while (session_end < lines.size() && lines[session_end].compare(0, 2, "m=") != 0) ++session_end;
    bool ok = true;
    for (size_t i = session_end; ok && i < lines.size(); ++i) {
        if (lines[i].compare(0, 8, "m=audio ") != 0) continue;
        if (out->size() == kMaxSdpSections) {
            ok = fail(error,
                      "the description has more than " + std::to_string(kMaxSdpSections) + " audio sections");
            break;
        }
        std::string one = section_text(lines, session_end, i);
        out->emplace_back();
        std::string why;
        ok = parse_sdp(one, &out->back(), &why);
        if (!ok) fail(error, "audio section " + std::to_string(out->size()) + ": " + why);
        wipe(&one);
    }
    for (std::string &line : lines) wipe(&line);
    if (ok && out->empty()) ok = fail(error, "the description has no m=audio line");
    if (!ok) {
        for (SessionDescription &d : *out)
            for (SdpCrypto &c : d.crypto) OPENSSL_cleanse(c.key.data(), c.key.size());
        out->clear();
    }
    return ok;
}

bool take_stream_keys(const std::string &text, MediaTerms *terms, std::string *error) {
    if (terms->protect != ProtectionKind::Srtp)
        return fail(error, "streams described here need --protect srtp");
    std::vector<SessionDescription> sections;
    if (!parse_sdp_sections(text, &sections, error)) return false;
    bool ok = true;
    for (size_t i = 0; i < sections.size() && ok; ++i) {
        const SessionDescription &d = sections[i];
        if (!is_srtp_profile(d.proto))
            ok = fail(error, "audio section " + std::to_string(i + 1) + " is " + d.proto + ", not RTP/SAVP");
        else if (d.crypto.empty())
            ok = fail(error, "audio section " + std::to_string(i + 1) +
                                 " offers no SRTP suite taken here (offered: " + offered_suites(d) + ")");
        if (!ok) break;
        SrtpKey key;
        key.suite = d.crypto[0].suite;
        std::copy(d.crypto[0].key.begin(), d.crypto[0].key.end(), key.bytes.begin());
        terms->stream_keys.push_back(key);
        OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
    }
    for (SessionDescription &d : sections)
        for (SdpCrypto &c : d.crypto) OPENSSL_cleanse(c.key.data(), c.key.size());
    return ok;
}

bool read_stream_keys(MediaTerms *terms, std::string *error) {
    if (terms->sdp_streams.empty()) return true;
    std::string text, why;
    const bool ok = read_sdp_file(terms->sdp_streams, &text, &why) && take_stream_keys(text, terms, &why);
    wipe(&text);
    if (!ok) return fail(error, "--sdp-streams " + terms->sdp_streams + ": " + why);
    return true;
}

void wipe_keys(MediaTerms *terms) {
    OPENSSL_cleanse(terms->far_key.data(), terms->far_key.size());
    for (SrtpKey &k : terms->stream_keys) OPENSSL_cleanse(k.bytes.data(), k.bytes.size());
    terms->stream_keys.clear();
}
