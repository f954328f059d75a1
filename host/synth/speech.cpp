#include "synth/speech.h"

#include <math.h>

namespace {

// First three formants (Hz) of a few vowels.
const double kVowels[][3] = {
    {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}, {570, 840, 2410},
};

}  // namespace

void SpeechSynth::Resonator::tune(double hz, double bandwidth_hz, int rate) {
    const double r = exp(-M_PI * bandwidth_hz / rate);
    b1 = 2.0 * r * cos(2.0 * M_PI * hz / rate);
    b2 = -r * r;
    gain = 1.0 - r;
}

double SpeechSynth::Resonator::run(double x) {
    const double y = gain * x + b1 * y1 + b2 * y2;
    y2 = y1;
    y1 = y;
    return y;
}

SpeechSynth::SpeechSynth(int rate, int voice, double peak)
    : rate_(rate),
      peak_(peak),
      base_pitch_(95.0 + 37.0 * (voice % 4)),
      rng_(1000u + static_cast<unsigned>(voice)) {
    next_syllable();
}

void SpeechSynth::next_syllable() {
    pause_ = !pause_;
    std::uniform_real_distribution<double> length(pause_ ? 0.05 : 0.15, pause_ ? 0.25 : 0.35);
    syllable_length_ = syllable_left_ = static_cast<long>(length(rng_) * rate_) + 1;
    const double *vowel = kVowels[std::uniform_int_distribution<int>(0, 4)(rng_)];
    const double nyquist = rate_ / 2.0;
    for (int f = 0; f < 3; ++f)
        formants_[f].tune(vowel[f] < nyquist * 0.9 ? vowel[f] : nyquist * 0.9, 80.0 + 40.0 * f, rate_);
}

void SpeechSynth::render(int16_t *out, int count) {
    for (int i = 0; i < count; ++i) {
        if (--syllable_left_ <= 0) next_syllable();
        vibrato_ += 2.0 * M_PI * 5.0 / rate_;
        const double pitch = base_pitch_ * (1.0 + 0.03 * sin(vibrato_));
        phase_ += pitch / rate_;
        double excitation = 0.0;
        if (phase_ >= 1.0) {
            phase_ -= 1.0;
            excitation = 1.0;
        }
        // Smooth syllable envelope: a raised sine over the voiced part.
        const double progress =
            1.0 - static_cast<double>(syllable_left_) / static_cast<double>(syllable_length_);
        const double envelope = pause_ ? 0.0 : sin(M_PI * progress);
        double y = 0.0;
        for (Resonator &f : formants_) y += f.run(excitation);
        double sample = peak_ * 6.0 * envelope * y;
        if (sample > 32767.0) sample = 32767.0;
        if (sample < -32768.0) sample = -32768.0;
        out[i] = static_cast<int16_t>(lrint(sample));
    }
}
