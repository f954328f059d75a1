#include "net/protection.h"

const char *protection_name(ProtectionKind kind) {
    switch (kind) {
        case ProtectionKind::Dravik: return "dravik";
        case ProtectionKind::Srtp: return "srtp";
        case ProtectionKind::None: return "none";
    }
    return "?";
}

const char *srtp_suite_name(SrtpSuite suite) {
    return suite == SrtpSuite::AeadAes128Gcm ? "AEAD_AES_128_GCM" : "AES_CM_128_HMAC_SHA1_80";
}

bool find_srtp_suite(const std::string &name, SrtpSuite *suite) {
    for (SrtpSuite s : {SrtpSuite::AeadAes128Gcm, SrtpSuite::AesCm128HmacSha1_80})
        if (name == srtp_suite_name(s)) {
            *suite = s;
            return true;
        }
    return false;
}

size_t srtp_key_bytes(SrtpSuite suite) { return suite == SrtpSuite::AeadAes128Gcm ? 28 : 30; }
