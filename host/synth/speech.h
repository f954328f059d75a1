// Speech-like test signals: a pulse train at a wandering pitch, shaped by
// three formant resonators that move from vowel to vowel, in syllables of
// about a quarter second separated by short pauses.
#ifndef DRAVIK_HOST_SYNTH_SPEECH_H
#define DRAVIK_HOST_SYNTH_SPEECH_H

#include <stdint.h>

#include <random>

class SpeechSynth {
   public:
    // `voice` picks the pitch range and timing; `peak` is the loudest sample.
    SpeechSynth(int rate, int voice, double peak);
    void render(int16_t *out, int count);

   private:
    struct Resonator {
        double b1 = 0, b2 = 0, gain = 0, y1 = 0, y2 = 0;
        void tune(double hz, double bandwidth_hz, int rate);
        double run(double x);
    };
    void next_syllable();

    int rate_;
    double peak_;
    double base_pitch_;
    std::mt19937 rng_;
    Resonator formants_[3];
    double phase_ = 0.0;
    long syllable_left_ = 0;
    long syllable_length_ = 1;
    bool pause_ = true;
    double vibrato_ = 0.0;
};

#endif
