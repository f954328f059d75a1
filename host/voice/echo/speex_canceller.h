// The echo canceller at one sample rate, over speexdsp's functions as
// libdravikclient exports them: speexdsp's adaptive filter (MDF) told the
// rate, the preprocessor's residual echo suppression (with noise
// suppression) linked to it, and the played signal delayed by the bulk delay
// a DelayEstimator measures, so that the filter's taps cover the room's
// response rather than the device latency. Until the delay estimate has
// found an echo the filters learn unheard and the microphone signal passes
// (through the preprocessor, unlinked): with no echo to cancel, what a
// filter subtracts is of the near end.
//
// After a change of the echo path the filter has to learn the room again, and
// speexdsp adapts slowly once it considers itself converged. A filter whose
// output is louder than its input subtracts an echo estimate that no longer
// matches the echo: that is taken for a new echo path. (With the near end
// talking the output carries the near end, but a filter that still matches
// takes the echo away, so the output stays below the input.) Then a second
// filter starts from scratch beside the running one (a shadow, at the
// current delay estimate); whichever leaves less in the output is heard, and
// the shadow takes over once it is clearly better (shadows start only once
// the delay estimate has found an echo). Until a filter cancels
// well again (and from the start, until the first one does), frames with
// far-end sound are held 15 dB below the microphone signal once the delay
// estimate has found an echo, for a second of far-end sound at most: a
// near end talking over the far end then is held down with the echo, and a
// microphone that does not hear the loudspeaker (a headset) never is. A filter whose output keeps more than
// half its input for half a second of far-end signal also gets a shadow
// (without that suppression); a shadow that does not win within two seconds
// is dropped.
//
// The measured delay is applied: once the direct path, measured twice at the
// same place, arrives before the filter's start or more than 18 ms after it
// (the 8 ms margin and 10 ms of slack, so that small wanderings of the
// estimate move nothing), a successor starts at the new delay beside the
// running filter. Whichever leaves less is heard meanwhile; the successor
// takes over as soon as it cancels well and leaves at most 1 dB more than
// the running filter, and after four seconds of far-end sound unless it
// cancels next to nothing (a spurious estimate), when it is dropped.
//
// A loudspeaker driven hard saturates: its echo is a compressed copy of the
// played signal, which no linear filter matches. It is taken for a
// memoryless saturation, c tanh(x / c), before the linear room (a
// Hammerstein model). Once the running filter, with four seconds of far-end
// sound to converge and no shadow beside it, has left between -22 and -12 dB
// of its input (more is the near end talking) for a second of far-end sound
// more than it left less, a
// shadow (a trial) starts on the played signal through a curve of clip
// level 0.5 of full scale. It is not heard; it takes over once it leaves
// 1 dB less than the running filter for ten consecutive frames, and is
// dropped after 4 s of the far end alone without doing so. A curve that
// took over is followed by a trial of the next harder one (0.35, then
// 0.25); one that lost ends the search, except the first when it was ahead
// at the end, which is followed by the mildest (0.7). Later shadows keep
// the running filter's curve.
//
// The clocks of the loudspeaker and the microphone may drift apart (a USB
// headset or a webcam has a crystal of its own): the echo then slides
// through the filter, a sample every 1e6 / ppm samples, faster than
// speexdsp's filter follows. The trend of the measured delay gives the drift
// (DriftEstimator); once it is known and at least 5 ppm, the played signal is
// resampled onto the microphone's clock (ReferenceResampler), so that the
// echo path the filters see stands still. Until the drift is known (or known
// to be below 5 ppm) the delay is measured every half second.
//
// One object serves one call; its methods must not be called concurrently.
#ifndef DRAVIK_HOST_VOICE_ECHO_SPEEX_CANCELLER_H
#define DRAVIK_HOST_VOICE_ECHO_SPEEX_CANCELLER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "voice/echo/delay_estimator.h"
#include "voice/echo/drift_estimator.h"
#include "voice/echo/reference_resampler.h"
#include "voice/echo/tone_keeper.h"

typedef struct SpeexEchoState_ SpeexEchoState;
typedef struct SpeexPreprocessState_ SpeexPreprocessState;

class SpeexCanceller {
   public:
    struct Stats {
        int delay = 0;              // samples the played signal is delayed by before the filter
        int estimated_delay = -1;   // last clear estimate of the bulk delay in samples; -1: none yet
        double erle_db = 0.0;       // recent echo reduction: captured over output, far end active
        long frames = 0;            // frames processed
        long shadows_started = 0;   // fresh filters started beside the running one
        long shadows_promoted = 0;  // ... of which took over
        double drift_ppm = 0.0;     // the drift the played signal is resampled for; 0: none
        long curve_trials = 0;      // filters started on a saturated copy of the played signal
        double saturation = 0.0;    // the running filter's curve, of full scale; 0: linear
    };

    // Frames of `frame` samples at `rate` Hz; `tail` samples of room response
    // after the bulk delay. `delay_hint`: the expected delay from a played
    // sample to its echo, in samples (0 when unknown); `max_delay`: the
    // largest delay searched (0: half a second).
    SpeexCanceller(int rate, int frame, int tail, int delay_hint = 0, int max_delay = 0);
    ~SpeexCanceller();
    SpeexCanceller(const SpeexCanceller &) = delete;
    SpeexCanceller &operator=(const SpeexCanceller &) = delete;

    // False when a size is 0 or less or speexdsp made no state; process()
    // then copies.
    bool ok() const { return ok_; }

    // Removes the echo of `played` (the frame sent to the loudspeaker now)
    // from `captured` (the microphone frame taken now) into `out`; each holds
    // `frame` samples. The output lags the input by latency() samples (one
    // frame: the preprocessor's overlap). `out` may be `captured`. Allocates
    // nothing.
    void process(const int16_t *played, const int16_t *captured, int16_t *out);

    int latency() const { return frame_; }

    // Noise suppression in the preprocessor (on by default). Off, it still
    // suppresses residual echo. On, it stands aside while its noise estimate
    // holds a steady tone (tone_keeper.h).
    void set_noise_suppression(bool on);

    const Stats &stats() const { return stats_; }

   private:
    // One adaptive filter with the delay of its reference and its recent
    // energies over frames with far-end sound.
    struct Lane {
        SpeexEchoState *state = nullptr;
        int delay = 0;  // positions back on the played signal's timeline (ReferenceResampler::read)
        bool running = false;
        long active_frames = 0;            // since the lane started
        double in_fast = 0, out_fast = 0;  // smoothed input and output energies
        double out_energy = 0;             // of the last frame
        long wins = 0;                     // consecutive active frames winning over the running lane
        bool successor = false;            // started at a new delay estimate to take over
        bool trial = false;                // started on another loudspeaker curve
        long trial_frames = 0;             // ... active frames of the far end alone since
        float saturation = 0.0f;           // of the curve the played signal takes, PCM16 units; 0: none
        std::vector<int16_t> out;
    };

    // `lag`: samples behind the newest played sample, now.
    void start_lane(Lane *lane, int lag);
    void start_shadow(int lag, bool successor);
    void watch_for_distortion();
    void end_trial(bool won, bool ahead);
    int lag(const Lane &lane) const;
    void follow_drift(double peak);
    void run_lane(Lane *lane, const int16_t *captured);
    void track(Lane *lane, double in_energy, bool active) const;
    bool collapsed(const Lane &lane) const;
    int shadow_delay() const;
    void watch_for_collapse();
    bool shadow_wins(const Lane &shadow, const Lane &primary) const;
    void compare_shadow();
    void watch_recovery();
    void update_delay_estimate();
    bool may_hold_down() const;
    void suppress_during_recovery(int16_t *out);
    void keep_tones();
    void apply_noise_suppression();
    int aligned_delay(int bulk) const;

    int rate_, frame_, max_delay_, margin_, slack_;
    bool ok_ = false;
    Lane lanes_[2];
    int primary_ = 0;  // index of the running filter heard by default
    SpeexPreprocessState *preprocess_ = nullptr;
    SpeexEchoState *linked_ = nullptr;  // the echo state the preprocessor reads; none before an echo is found
    DelayEstimator estimator_;
    DriftEstimator drift_;
    ReferenceResampler played_;
    std::vector<int16_t> reference_;  // a lane's frame of the played signal
    int candidate_delay_ = -1;        // a moved estimate waiting for confirmation
    long frames_to_estimate_ = 0;
    long lasting_collapse_ = 0;  // active frames the running filter has kept more than half its input
    long distorted_frames_ = 0;  // far-end frames the running filter left more than a linear room would
    bool curve_won_ = false;     // a loudspeaker curve took over
    int next_curve_ = -1;        // index of the next loudspeaker curve to try; -1: none
    bool drift_known_ = false;
    bool recovering_ = true;  // from the start, and after a collapse, until a filter cancels well
    long recovered_frames_ = 0;
    long held_frames_ = 0;    // active frames of this recovery with an echo found (the hold's length)
    long active_frames_ = 0;  // frames with far-end sound since the start
    float recovery_gain_ = 1.0f;
    // Far-end sound counts for the filter's tail after it stops: its echo lasts.
    long frames_since_active_ = 1L << 30, echo_frames_ = 0;
    double last_in_energy_ = 0;  // of the previous frame, which the output answers
    double erle_in_ = 0, erle_out_ = 0;
    bool denoise_ = true;    // noise suppression wanted
    bool denoising_ = true;  // ... and applied (it stands aside for a tone)
    ToneKeeper tones_;
    std::vector<int32_t> noise_psd_;  // the preprocessor's noise estimate
    Stats stats_;
};

#endif
