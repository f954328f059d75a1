// SRTP and SRTCP (RFC 3711) through libsrtp2. One session per direction:
// the outbound one holds this endpoint's key for any SSRC it sends, the
// inbound one the far side's key for any SSRC that arrives; libsrtp2 keeps
// each stream's roll-over counter and replay window (128 packets). Behind
// a forwarding server the inbound side holds one session per leg's key and
// remembers which key opens which SSRC.
#include <srtp2/srtp.h>
#include <string.h>

#include <array>
#include <mutex>
#include <vector>

#include "net/protection.h"

namespace {

constexpr int kReplayWindow = 128;

bool init_library(std::string *error) {
    static std::once_flag once;
    static srtp_err_status_t status = srtp_err_status_ok;
    std::call_once(once, [] { status = srtp_init(); });
    if (status != srtp_err_status_ok)
        *error = "libsrtp2 did not start (error " + std::to_string(status) + ")";
    return status == srtp_err_status_ok;
}

void set_suite(SrtpSuite suite, srtp_crypto_policy_t *policy) {
    if (suite == SrtpSuite::AeadAes128Gcm)
        srtp_crypto_policy_set_aes_gcm_128_16_auth(policy);
    else
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(policy);
}

Reject cause_of(srtp_err_status_t status) {
    switch (status) {
        case srtp_err_status_auth_fail: return Reject::BadTag;
        case srtp_err_status_replay_fail:
        case srtp_err_status_replay_old:
        case srtp_err_status_pkt_idx_old: return Reject::Replay;
        case srtp_err_status_key_expired: return Reject::NoKey;
        case srtp_err_status_bad_param:
        case srtp_err_status_parse_err:
        case srtp_err_status_bad_mki: return Reject::Malformed;
        default: return Reject::DecryptRejected;
    }
}

class SrtpProtection final : public Protection {
   public:
    ~SrtpProtection() override {
        if (session_) srtp_dealloc(session_);
    }

    bool start(SrtpSuite suite, const uint8_t *key, bool outbound, std::string *error) {
        if (!init_library(error)) return false;
        srtp_policy_t policy{};
        set_suite(suite, &policy.rtp);
        set_suite(suite, &policy.rtcp);
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        // libsrtp2 reads the key during srtp_create and keeps its own copy.
        policy.key = const_cast<uint8_t *>(key);
        policy.window_size = kReplayWindow;
        policy.allow_repeat_tx = 0;
        const srtp_err_status_t status = srtp_create(&session_, &policy);
        if (status != srtp_err_status_ok) {
            session_ = nullptr;
            *error = std::string("libsrtp2 refused ") + srtp_suite_name(suite) + " (error " +
                     std::to_string(status) + ")";
            return false;
        }
        return true;
    }

    ProtectionKind kind() const override { return ProtectionKind::Srtp; }

    bool protect_rtp(uint8_t *packet, size_t *length, size_t capacity) override {
        if (*length < kRtpHeaderBytes || *length + SRTP_MAX_TRAILER_LEN > capacity) return false;
        int n = static_cast<int>(*length);
        if (srtp_protect(session_, packet, &n) != srtp_err_status_ok) return false;
        *length = static_cast<size_t>(n);
        return true;
    }

    bool unprotect_rtp(uint8_t *packet, size_t *length, Reject *cause) override {
        if (*length < kRtpHeaderBytes) {
            *cause = Reject::TooShort;
            return false;
        }
        int n = static_cast<int>(*length);
        const srtp_err_status_t status = srtp_unprotect(session_, packet, &n);
        if (status != srtp_err_status_ok) {
            *cause = cause_of(status);
            return false;
        }
        *length = static_cast<size_t>(n);
        return true;
    }

    bool protect_rtcp(uint8_t *packet, size_t *length, size_t capacity) override {
        if (*length < 8 || *length + SRTP_MAX_TRAILER_LEN + 4 > capacity) return false;
        int n = static_cast<int>(*length);
        if (srtp_protect_rtcp(session_, packet, &n) != srtp_err_status_ok) return false;
        *length = static_cast<size_t>(n);
        return true;
    }

    bool unprotect_rtcp(uint8_t *packet, size_t *length, Reject *cause) override {
        if (*length < 8) {
            *cause = Reject::TooShort;
            return false;
        }
        int n = static_cast<int>(*length);
        const srtp_err_status_t status = srtp_unprotect_rtcp(session_, packet, &n);
        if (status != srtp_err_status_ok) {
            *cause = cause_of(status);
            return false;
        }
        *length = static_cast<size_t>(n);
        return true;
    }

   private:
    srtp_t session_ = nullptr;
};

// Which key last opened an SSRC's packets: a small table searched in
// order (a conference binds a few dozen).
class SsrcBindings {
   public:
    // The key index bound to `ssrc`, or -1.
    int find(uint32_t ssrc) const {
        for (size_t i = 0; i < used_; ++i)
            if (entries_[i].ssrc == ssrc) return entries_[i].key;
        return -1;
    }
    void bind(uint32_t ssrc, int key) {
        for (size_t i = 0; i < used_; ++i)
            if (entries_[i].ssrc == ssrc) {
                entries_[i].key = key;
                return;
            }
        if (used_ < entries_.size()) entries_[used_++] = {ssrc, key};
    }

   private:
    struct Entry {
        uint32_t ssrc;
        int key;
    };
    std::array<Entry, kMaxInboundSrtpSsrcs> entries_{};
    size_t used_ = 0;
};

class SrtpInbound final : public Protection {
   public:
    bool start(const SrtpKey *keys, size_t count, std::string *error) {
        for (size_t i = 0; i < count; ++i) {
            sessions_.push_back(std::make_unique<SrtpProtection>());
            if (!sessions_.back()->start(keys[i].suite, keys[i].bytes.data(), false, error)) return false;
        }
        return true;
    }

    ProtectionKind kind() const override { return ProtectionKind::Srtp; }
    bool protect_rtp(uint8_t *, size_t *, size_t) override { return false; }
    bool protect_rtcp(uint8_t *, size_t *, size_t) override { return false; }

    bool unprotect_rtp(uint8_t *packet, size_t *length, Reject *cause) override {
        if (*length < kRtpHeaderBytes) {
            *cause = Reject::TooShort;
            return false;
        }
        return open(packet, length, cause, ssrc_at(packet + 8), false, &rtp_);
    }

    bool unprotect_rtcp(uint8_t *packet, size_t *length, Reject *cause) override {
        if (*length < 8) {
            *cause = Reject::TooShort;
            return false;
        }
        return open(packet, length, cause, ssrc_at(packet + 4), true, &rtcp_);
    }

   private:
    static uint32_t ssrc_at(const uint8_t *p) {
        return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | p[3];
    }

    // Tries the bound key first, then every other; each on a copy, so a
    // failed AEAD trial leaves the packet as it came. The cause kept is the
    // bound key's, else a replay (authentic but not new) before a bad tag.
    bool open(uint8_t *packet, size_t *length, Reject *cause, uint32_t ssrc, bool rtcp,
              SsrcBindings *bindings) {
        if (*length > scratch_.size()) {
            *cause = Reject::TooLong;
            return false;
        }
        const int bound = bindings->find(ssrc);
        Reject first = Reject::BadTag;
        bool have_first = false;
        for (int t = -1; t < static_cast<int>(sessions_.size()); ++t) {
            const int k = t < 0 ? bound : t;
            if (k < 0 || (t >= 0 && k == bound)) continue;
            memcpy(scratch_.data(), packet, *length);
            size_t n = *length;
            Reject why = Reject::BadTag;
            const bool ok = rtcp ? sessions_[k]->unprotect_rtcp(scratch_.data(), &n, &why)
                                 : sessions_[k]->unprotect_rtp(scratch_.data(), &n, &why);
            if (ok) {
                memcpy(packet, scratch_.data(), n);
                *length = n;
                bindings->bind(ssrc, k);
                return true;
            }
            if (!have_first || (bound < 0 && why == Reject::Replay)) first = why;
            have_first = true;
        }
        *cause = first;
        return false;
    }

    std::vector<std::unique_ptr<SrtpProtection>> sessions_;
    SsrcBindings rtp_, rtcp_;
    std::array<uint8_t, kMaxDatagram> scratch_{};
};

}  // namespace

std::unique_ptr<Protection> make_srtp_inbound(const SrtpKey *keys, size_t count, std::string *error) {
    if (count == 0 || count > kMaxInboundSrtpKeys) {
        *error = "an inbound SRTP side takes 1 to " + std::to_string(kMaxInboundSrtpKeys) + " keys";
        return nullptr;
    }
    auto p = std::make_unique<SrtpInbound>();
    if (!p->start(keys, count, error)) return nullptr;
    return p;
}

std::unique_ptr<Protection> make_srtp_protection(SrtpSuite suite, const uint8_t *key, bool outbound,
                                                 std::string *error) {
    auto p = std::make_unique<SrtpProtection>();
    if (!p->start(suite, key, outbound, error)) return nullptr;
    return p;
}
