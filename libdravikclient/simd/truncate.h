// Float to PCM16 conversions by truncation toward zero.
#ifndef DRAVIKCLIENT_TRUNCATE_H
#define DRAVIKCLIENT_TRUNCATE_H
#include <stdint.h>
namespace dravik {

// Truncation toward zero to a signed 32-bit integer, saturating at the 32-bit
// limits (NaN gives INT32_MIN), keeping the low 16 bits.
inline int16_t truncate_to_pcm16(float value) {
    int32_t whole;
    if (!(value > -2147483648.0f))
        whole = INT32_MIN;  // also NaN
    else if (value >= 2147483648.0f)
        whole = INT32_MAX;
    else
        whole = static_cast<int32_t>(value);
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(whole) & 0xFFFFu));
}

// Clamp to -32768 .. 32767, then truncation toward zero; NaN gives 0.
inline int16_t saturate_to_pcm16(float value) {
    if (value < -32768.0f) return -32768;
    if (value > 32767.0f) return 32767;
    if (value != value) return 0;
    return static_cast<int16_t>(value);
}

}  // namespace dravik
#endif
