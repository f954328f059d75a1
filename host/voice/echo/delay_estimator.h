// Bulk delay between the signal sent to the loudspeaker and its echo in the
// microphone signal.
//
// Both signals are decimated to about 4 kHz (box-car averages) and kept for
// the last second, plus the largest delay searched for the played signal. An
// estimate is the generalised cross-correlation with phase transform
// (GCC-PHAT) of the two over that second: the spectra are whitened, so the
// direct path of the echo stands out as a sharp peak whatever the colour of
// the speech or the room. Both real signals share one complex transform of the
// client library's fft.
#ifndef DRAVIK_HOST_VOICE_ECHO_DELAY_ESTIMATOR_H
#define DRAVIK_HOST_VOICE_ECHO_DELAY_ESTIMATOR_H

#include <stdint.h>

#include <vector>

class DelayEstimator {
   public:
    // `rate` in Hz; delays from 0 to `max_delay` samples are searched.
    DelayEstimator(int rate, int max_delay);

    // Appends `count` samples of each signal, taken at the same instants.
    // Allocates nothing.
    void push(const int16_t *played, const int16_t *captured, int count);

    // Correlates the history (from half a second of it on: what is not filled
    // yet holds zeros). Returns true, with the delay in samples at the full
    // rate, when the played signal was active and not tonal (four fifths of
    // its energy in a hundredth of the spectrum: a steady tone correlates
    // with its echo at every period alike) and the peak clearly stands out; the delay is the earliest lag
    // within 6 dB of the peak and at most 2 ms before it, so that a direct path just ahead of a stronger
    // reflection wins (a voiced signal also correlates a pitch period away,
    // 2.5 ms or more). With `peak_delay` given, it also receives the position of
    // the strongest peak in samples at the full rate, to a small fraction of
    // a decimated sample: the maximum of the band-limited correlation between
    // its samples, which follows a drifting clock smoothly where the delay
    // moves in steps of the decimation. Allocates nothing.
    bool estimate(int *delay, double *peak_delay = nullptr);

   private:
    void append(float played, float captured);
    double refine_peak(int at) const;
    bool tonal();  // reorders played_power_

    int factor_;                            // decimation factor
    int window_;                            // decimated samples correlated
    int max_lag_;                           // decimated
    int points_;                            // transform size, a power of two >= window_ + max_lag_
    int history_;                           // decimated played samples kept: window_ + max_lag_
    int least_filled_;                      // decimated samples held before a first estimate
    int filled_ = 0;                        // decimated samples held, up to history_
    int head_ = 0;                          // next write position in the rings
    std::vector<float> played_, captured_;  // rings of history_ samples
    double played_sum_ = 0, captured_sum_ = 0;
    int pending_ = 0;
    std::vector<float> spectrum_;      // 2 * points_ floats
    std::vector<float> cross_;         // 2 * points_ floats
    std::vector<float> whitened_;      // the whitened cross spectrum, its bins 0 to points_ / 2
    std::vector<float> played_power_;  // the played signal's power spectrum, bins 0 to points_ / 2
};

#endif
