// Rate conversion of the call's voice: speexdsp's resampler (through
// libdravikclient's exports) or the library's own spline resampler.
#ifndef DRAVIK_HOST_NET_RESAMPLING_H
#define DRAVIK_HOST_NET_RESAMPLING_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "chain.h"

enum class ResamplerKind { Speex, Spline };

struct SpeexResamplerState_;

class VoiceResampler {
   public:
    VoiceResampler() = default;
    VoiceResampler(const VoiceResampler &) = delete;
    VoiceResampler &operator=(const VoiceResampler &) = delete;
    ~VoiceResampler() { close(); }

    bool open(int in_rate, int out_rate, ResamplerKind kind, std::string *error);
    // Appends the converted samples of `count` input samples to `out`.
    void run(const int16_t *in, int count, std::vector<int16_t> *out);
    void close();

   private:
    ResamplerKind kind_ = ResamplerKind::Speex;
    SpeexResamplerState_ *speex_ = nullptr;
    std::unique_ptr<RateConverter> spline_;
    std::vector<int16_t> buffer_;
};

#endif
