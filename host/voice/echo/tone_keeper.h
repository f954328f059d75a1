// Keeps a steady near-end tone (a hum, a whistle, a test tone) from being
// taken for noise.
//
// speexdsp's noise estimate follows the minima of each bin's power over the
// last seconds: whatever holds steady is noise to it, a tone included, and
// the noise suppression then takes the tone down by its full depth. Noise the
// suppression is meant for (fans, traffic, pink, babble) spreads over the
// spectrum, smoothly from bin to bin; a tone is a line a few bins wide. While
// the noise estimate holds such a line, the noise suppression stands aside
// (the residual echo suppression does not), so the tone keeps its level;
// broadband noise under the tone then passes too.
//
// A line: three adjacent bins (a tone's main lobe in the analysis window)
// whose power is more than 15 dB above that of the six bins on each side
// beyond them, taken as three bins' worth, and above a floor (a tone at
// about -50 dBFS): fainter hum stays noise to the suppression. The verdict holds for a
// while either way, so that the suppression does not toggle on a line that
// comes and goes.
//
// One object serves one preprocessor; not thread-safe. Allocates nothing
// after construction.
#ifndef DRAVIK_HOST_VOICE_ECHO_TONE_KEEPER_H
#define DRAVIK_HOST_VOICE_ECHO_TONE_KEEPER_H

#include <stdint.h>

class ToneKeeper {
   public:
    // `hold_frames`: frames a line must be there before the suppression
    // stands aside; `release_frames`: frames it must be gone before the
    // suppression comes back. Both at least 1.
    ToneKeeper(int hold_frames, int release_frames);

    // One frame's noise estimate: `bins` powers from 0 Hz up, in the units of
    // speexdsp's SPEEX_PREPROCESS_GET_NOISE_PSD for PCM16 input. Returns true
    // while the noise suppression should stand aside.
    bool update(const int32_t *noise, int bins);

    // True when `noise` holds a line (see above).
    static bool has_line(const int32_t *noise, int bins);

    bool keeping() const { return keeping_; }

   private:
    int hold_frames_, release_frames_;
    int run_ = 0;  // consecutive frames disagreeing with the current verdict
    bool keeping_ = false;
};

#endif
