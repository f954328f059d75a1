// Plain RTP and RTCP: nothing added, nothing checked.
#include "net/protection.h"

namespace {

class PlainProtection final : public Protection {
   public:
    ProtectionKind kind() const override { return ProtectionKind::None; }
    bool protect_rtp(uint8_t *, size_t *length, size_t capacity) override { return *length <= capacity; }
    bool unprotect_rtp(uint8_t *, size_t *length, Reject *cause) override {
        return long_enough(*length, kRtpHeaderBytes, cause);
    }
    bool protect_rtcp(uint8_t *, size_t *length, size_t capacity) override { return *length <= capacity; }
    bool unprotect_rtcp(uint8_t *, size_t *length, Reject *cause) override {
        return long_enough(*length, 8, cause);
    }

   private:
    static bool long_enough(size_t length, size_t least, Reject *cause) {
        if (length >= least) return true;
        *cause = Reject::TooShort;
        return false;
    }
};

}  // namespace

std::unique_ptr<Protection> make_plain_protection() { return std::make_unique<PlainProtection>(); }
