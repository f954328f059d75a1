// SRTP and SRTCP (RFC 3711) through libsrtp2. One session per direction:
// the outbound one holds this endpoint's key for any SSRC it sends, the
// inbound one the far side's key for any SSRC that arrives; libsrtp2 keeps
// each stream's roll-over counter and replay window (128 packets).
#include <srtp2/srtp.h>

#include <mutex>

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

}  // namespace

std::unique_ptr<Protection> make_srtp_protection(SrtpSuite suite, const uint8_t *key, bool outbound,
                                                 std::string *error) {
    auto p = std::make_unique<SrtpProtection>();
    if (!p->start(suite, key, outbound, error)) return nullptr;
    return p;
}
