#include "voice/echo/speex_canceller.h"

#include <math.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <string.h>

#include <algorithm>

namespace {

// The filter starts this much before the estimated direct path, so that an
// estimate a little late, or sound arriving a little early, stays causal.
constexpr double kMarginSeconds = 0.008;
// A filter is moved once the measured direct path arrives before its start,
// or more than this after the margin: a smaller move would cost more while
// the new filter learns than the tail it gives back.
constexpr double kMoveSlackSeconds = 0.010;
// A frame whose delayed played signal reaches this RMS (PCM16 units, about
// -55 dBFS) counts as far-end sound (an active frame).
constexpr double kActiveRms = 60.0;
// The delay is measured this often while things go well, and more often
// before the first estimate and while recovering.
constexpr double kEstimateSeconds = 2.0;
constexpr double kTroubledEstimateSeconds = 0.5;
// Smoothing of energies over active frames, per frame.
constexpr double kFastSmoothing = 0.3;
// Shares of a filter's input energy left in its output: above the first it
// has collapsed (once it had a second of far-end sound to learn from); above
// the second it subtracts a wrong echo (a new echo path); below the third it
// cancels well.
constexpr double kCollapseShare = 0.5;
constexpr double kWrongShare = 1.25;
constexpr double kGoodShare = 0.1;
constexpr double kWarmSeconds = 1.0;
// A collapse that lasts this much far-end time starts a shadow too.
constexpr double kLastingCollapseSeconds = 0.5;
// A shadow is heard, and compared, after this many active frames; it takes
// over after this many consecutive active frames with less than this share
// of the running filter's output; it is dropped after the given far-end time
// without doing so.
constexpr long kShadowSettleFrames = 5;
constexpr double kWinShare = 0.5;
constexpr long kWinsToPromote = 3;
constexpr double kShadowGiveUpSeconds = 2.0;
// A filter started at a new delay is the running one's successor: after a
// second of far-end sound to learn from, it takes over as soon as it cancels
// well (below kGoodShare, which a near end talking over the far end
// prevents) and leaves at most 1 dB more than the running filter (which, at
// the old delay, may still cancel the echo down to the noise, but cannot
// learn the room beyond its tail nor follow the delay further); after this
// much far-end sound it takes over unless it keeps more than half its input
// (the delay was measured; a successor at a spurious delay cancels nothing
// and is dropped).
constexpr double kSuccessorShare = 1.26;
constexpr double kHandoverSeconds = 4.0;
// While recovering, frames with far-end sound leave at most this share of
// the microphone's energy (-15 dB); recovery ends after this many
// consecutive active frames of the heard filter cancelling well.
constexpr double kRecoveryShare = 0.0316;
constexpr long kRecoveredFrames = 15;
// The hold lasts this much far-end sound with an echo found at most, even
// while no filter cancels well yet: a near end talking (or humming) over the
// far end keeps any filter's output near its input, and would otherwise be
// held down for good. It is the longest reconvergence after a change of room
// the canceller allows; a change of the echo path during the same recovery
// does not extend it.
constexpr double kLongestHoldSeconds = 1.0;
// The loudspeaker curves, as clip levels of full scale, mild to hard, and
// the one tried first; a curve is tried once the running filter has left
// between the two shares of its input (-22 and -12 dB) for this much
// far-end time more than it left less.
constexpr float kCurves[] = {0.7f, 0.5f, 0.35f, 0.25f};
constexpr int kFirstCurve = 1;
constexpr int kCurveCount = sizeof kCurves / sizeof kCurves[0];
constexpr double kLeastDistortedShare = 0.0063, kMostDistortedShare = 0.063;
constexpr double kDistortedSeconds = 1.0;
// Curves are tried only once the running filter had this much far-end sound
// to converge: a filter still converging leaves as much as a distorted echo.
constexpr double kTrialWarmSeconds = 4.0;
// A trial takes over after this many consecutive active frames leaving less
// than this share of the running filter's output (1 dB less); it is dropped
// after the given time of the far end talking alone.
constexpr double kTrialWinShare = 0.8;
constexpr long kTrialWinsToPromote = 10;
constexpr double kTrialSeconds = 4.0;
// A drift this small (0.3 ms a minute) the filter follows by itself.
constexpr double kLeastDriftPpm = 5.0;
// speexdsp's own default attenuation of noise, in dB.
constexpr spx_int32_t kNoiseSuppressDb = -15;
// A tone in the noise estimate for this long sets the noise suppression
// aside; gone for this long, it comes back.
constexpr double kToneHoldSeconds = 0.2;
constexpr double kToneReleaseSeconds = 1.0;

double energy(const int16_t *x, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum / n;
}

// c tanh(x / c) by a Pade approximant of tanh, x (27 + x^2) / (27 + 9 x^2),
// within 3 % of it and reaching 1 at 3, held at 1 beyond.
void saturate(int16_t *x, int n, float c) {
    for (int i = 0; i < n; ++i) {
        const float u = std::max(-3.0f, std::min(3.0f, static_cast<float>(x[i]) / c));
        const float t = u * (27.0f + u * u) / (27.0f + 9.0f * u * u);
        x[i] = static_cast<int16_t>(lrintf(c * t));
    }
}

long frames_in(double seconds, int rate, int frame) {
    return std::max(1L, static_cast<long>(seconds * rate / frame + 0.5));
}

}  // namespace

SpeexCanceller::SpeexCanceller(int rate, int frame, int tail, int delay_hint, int max_delay)
    : rate_(rate),
      frame_(frame),
      max_delay_(max_delay > 0 ? max_delay : rate / 2),
      margin_(static_cast<int>(kMarginSeconds * rate)),
      slack_(static_cast<int>(kMoveSlackSeconds * rate)),
      estimator_(rate > 0 ? rate : 1, max_delay > 0 ? max_delay : rate / 2),
      drift_(rate),
      played_(rate, frame, max_delay_),
      tones_(static_cast<int>(frames_in(kToneHoldSeconds, rate > 0 ? rate : 1, frame > 0 ? frame : 1)),
             static_cast<int>(frames_in(kToneReleaseSeconds, rate > 0 ? rate : 1, frame > 0 ? frame : 1))) {
    if (rate <= 0 || frame <= 0 || tail <= 0 || !played_.ok()) return;
    for (Lane &lane : lanes_) {
        lane.state = speex_echo_state_init(frame, tail);
        if (!lane.state) return;
        speex_echo_ctl(lane.state, SPEEX_ECHO_SET_SAMPLING_RATE, &rate_);
        lane.out.assign(static_cast<size_t>(frame), 0);
    }
    preprocess_ = speex_preprocess_state_init(frame, rate);
    if (!preprocess_) return;
    spx_int32_t on = 1;
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    spx_int32_t bins = 0;
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_GET_NOISE_PSD_SIZE, &bins);
    noise_psd_.assign(static_cast<size_t>(std::max<spx_int32_t>(bins, 0)), 0);
    reference_.assign(static_cast<size_t>(frame), 0);
    start_lane(&lanes_[0], delay_hint > 0 ? aligned_delay(delay_hint) : 0);
    stats_.delay = lanes_[0].delay;
    echo_frames_ = (tail + frame - 1) / frame;
    frames_to_estimate_ = frames_in(kTroubledEstimateSeconds, rate_, frame_);
    next_curve_ = kFirstCurve;
    ok_ = true;
}

SpeexCanceller::~SpeexCanceller() {
    if (preprocess_) speex_preprocess_state_destroy(preprocess_);
    for (Lane &lane : lanes_)
        if (lane.state) speex_echo_state_destroy(lane.state);
}

void SpeexCanceller::set_noise_suppression(bool on) {
    denoise_ = on;
    apply_noise_suppression();
}

void SpeexCanceller::apply_noise_suppression() {
    if (!preprocess_) return;
    denoising_ = denoise_ && !tones_.keeping();
    spx_int32_t db = denoising_ ? kNoiseSuppressDb : 0;
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &db);
}

// After the preprocessor ran: its noise estimate decides the next frame's
// noise suppression.
void SpeexCanceller::keep_tones() {
    if (noise_psd_.empty()) return;
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_GET_NOISE_PSD, noise_psd_.data());
    tones_.update(noise_psd_.data(), static_cast<int>(noise_psd_.size()));
    if (denoising_ != (denoise_ && !tones_.keeping())) apply_noise_suppression();
}

int SpeexCanceller::aligned_delay(int bulk) const {
    return std::min(max_delay_, std::max(0, bulk - margin_));
}

int SpeexCanceller::lag(const Lane &lane) const { return lane.delay - static_cast<int>(played_.slip()); }

void SpeexCanceller::start_lane(Lane *lane, int lag) {
    speex_echo_state_reset(lane->state);
    lane->delay = lag + static_cast<int>(played_.slip());
    lane->running = true;
    lane->active_frames = 0;
    lane->in_fast = lane->out_fast = 0;
    lane->wins = 0;
    lane->successor = false;
    lane->trial = false;
    lane->trial_frames = 0;
}

void SpeexCanceller::start_shadow(int lag, bool successor) {
    Lane *shadow = &lanes_[1 - primary_];
    start_lane(shadow, lag);
    shadow->successor = successor;
    shadow->saturation = lanes_[primary_].saturation;
    ++stats_.shadows_started;
}

// On an active frame.
void SpeexCanceller::watch_for_distortion() {
    const Lane &primary = lanes_[primary_];
    Lane &shadow = lanes_[1 - primary_];
    const bool alone = primary.out_fast < kMostDistortedShare * primary.in_fast;
    // A trial's time runs while the far end talks alone.
    if (shadow.running && shadow.trial && alone) ++shadow.trial_frames;
    const bool settled = !recovering_ && !shadow.running && stats_.estimated_delay >= 0 &&
                         primary.active_frames > frames_in(kTrialWarmSeconds, rate_, frame_);
    if (!settled || !alone || next_curve_ < 0) return;
    // Counted up while the filter leaves too much, down while it does not.
    if (primary.out_fast < kLeastDistortedShare * primary.in_fast) {
        distorted_frames_ = std::max(0L, distorted_frames_ - 1);
        return;
    }
    if (++distorted_frames_ < frames_in(kDistortedSeconds, rate_, frame_)) return;
    distorted_frames_ = 0;
    start_shadow(lag(primary), false);
    shadow.trial = true;
    shadow.saturation = 32768.0f * kCurves[next_curve_];
    ++stats_.curve_trials;
}

// A curve that wins is followed by the next harder one; one that loses ends
// the search, except that the first, losing but ahead of the linear filter,
// is followed by the mildest.
void SpeexCanceller::end_trial(bool won, bool ahead) {
    const int tried = next_curve_;
    if (won) {
        curve_won_ = true;
        next_curve_ = tried + 1 < kCurveCount ? tried + 1 : -1;
    } else {
        next_curve_ = !curve_won_ && ahead && tried == kFirstCurve ? 0 : -1;
    }
}

void SpeexCanceller::run_lane(Lane *lane, const int16_t *captured) {
    played_.read(lane->delay, reference_.data());
    if (lane->saturation > 0.0f) saturate(reference_.data(), frame_, lane->saturation);
    speex_echo_cancellation(lane->state, captured, reference_.data(), lane->out.data());
    lane->out_energy = energy(lane->out.data(), frame_);
}

void SpeexCanceller::track(Lane *lane, double in_energy, bool active) const {
    if (!lane->running || !active) return;
    if (lane->active_frames++ == 0) {
        lane->in_fast = in_energy;
        lane->out_fast = lane->out_energy;
        return;
    }
    lane->in_fast += kFastSmoothing * (in_energy - lane->in_fast);
    lane->out_fast += kFastSmoothing * (lane->out_energy - lane->out_fast);
}

bool SpeexCanceller::collapsed(const Lane &lane) const {
    return lane.active_frames > frames_in(kWarmSeconds, rate_, frame_) &&
           lane.out_fast > kCollapseShare * lane.in_fast;
}

int SpeexCanceller::shadow_delay() const {
    return stats_.estimated_delay >= 0 ? aligned_delay(stats_.estimated_delay) : lag(lanes_[primary_]);
}

// On an active frame.
// Shadows start only once an echo was found: a microphone that does not hear
// the loudspeaker keeps its whole signal in any filter's output, and fresh
// filters would run beside the running one for nothing, one after another.
void SpeexCanceller::watch_for_collapse() {
    const Lane &primary = lanes_[primary_];
    const Lane &shadow = lanes_[1 - primary_];
    const bool echo_found = stats_.estimated_delay >= 0;
    if (collapsed(primary) && primary.out_fast > kWrongShare * primary.in_fast) {
        // A new echo path: a shadow learns it, started over if it learnt the old one.
        lasting_collapse_ = 0;
        if (echo_found && (!shadow.running || collapsed(shadow))) start_shadow(shadow_delay(), false);
        if (!recovering_) held_frames_ = 0;
        recovering_ = true;
        recovered_frames_ = 0;
    } else if (collapsed(primary) && !shadow.running && echo_found) {
        if (++lasting_collapse_ > frames_in(kLastingCollapseSeconds, rate_, frame_)) {
            start_shadow(shadow_delay(), false);
            lasting_collapse_ = 0;
        }
    } else {
        lasting_collapse_ = 0;
    }
}

// On an active frame.
bool SpeexCanceller::shadow_wins(const Lane &shadow, const Lane &primary) const {
    if (shadow.trial) return shadow.out_fast < kTrialWinShare * primary.out_fast;
    if (!shadow.successor) return shadow.out_fast < kWinShare * primary.out_fast;
    return shadow.active_frames >= frames_in(kWarmSeconds, rate_, frame_) &&
           shadow.out_fast <= kSuccessorShare * primary.out_fast &&
           shadow.out_fast < kGoodShare * shadow.in_fast;
}

// On an active frame.
void SpeexCanceller::compare_shadow() {
    Lane &primary = lanes_[primary_];
    Lane &shadow = lanes_[1 - primary_];
    if (!shadow.running || shadow.active_frames < kShadowSettleFrames) return;
    shadow.wins = shadow_wins(shadow, primary) ? shadow.wins + 1 : 0;
    const double patience = shadow.successor ? kHandoverSeconds : kShadowGiveUpSeconds;
    const bool overdue = shadow.trial ? shadow.trial_frames > frames_in(kTrialSeconds, rate_, frame_)
                                      : shadow.active_frames > frames_in(patience, rate_, frame_);
    const bool wins = shadow.wins >= (shadow.trial ? kTrialWinsToPromote : kWinsToPromote);
    if (wins || (overdue && shadow.successor && !collapsed(shadow))) {
        if (shadow.trial) end_trial(true, true);
        primary.running = false;
        primary_ = 1 - primary_;
        ++stats_.shadows_promoted;
    } else if (overdue) {
        if (shadow.trial) end_trial(false, shadow.out_fast < primary.out_fast);
        shadow.running = false;
    }
}

// On an active frame.
void SpeexCanceller::watch_recovery() {
    if (!recovering_) return;
    const Lane &primary = lanes_[primary_];
    const Lane &shadow = lanes_[1 - primary_];
    const Lane &best = shadow.running && shadow.out_fast < primary.out_fast ? shadow : primary;
    recovered_frames_ = best.out_fast < kGoodShare * best.in_fast ? recovered_frames_ + 1 : 0;
    if (may_hold_down()) ++held_frames_;
    if (recovered_frames_ >= kRecoveredFrames) recovering_ = false;
}

// The drift, once known, is followed: it changes slowly, with the devices'
// temperature.
void SpeexCanceller::follow_drift(double peak) {
    drift_.add(static_cast<double>(stats_.frames) * frame_ / rate_, peak);
    // Measured often until the drift is known, or known to be too small to follow.
    if (drift_.settled(kLeastDriftPpm)) drift_known_ = true;
    double ppm = 0;
    if (!drift_.drift(&ppm)) return;
    drift_known_ = true;
    if (!played_.resampling() && fabs(ppm) < kLeastDriftPpm) return;
    played_.set_drift(ppm);
    stats_.drift_ppm = ppm;
}

void SpeexCanceller::update_delay_estimate() {
    if (--frames_to_estimate_ > 0) return;
    const bool troubled = recovering_ || stats_.estimated_delay < 0 || !drift_known_;
    frames_to_estimate_ = frames_in(troubled ? kTroubledEstimateSeconds : kEstimateSeconds, rate_, frame_);
    int bulk = 0;
    double peak = 0;
    if (!estimator_.estimate(&bulk, &peak)) return;
    stats_.estimated_delay = bulk;
    follow_drift(peak);
    const Lane &primary = lanes_[primary_];
    const Lane &shadow = lanes_[1 - primary_];
    auto reaches = [&](const Lane &lane) {
        return bulk >= lag(lane) && bulk <= lag(lane) + margin_ + slack_;
    };
    if (reaches(primary) || (shadow.running && reaches(shadow))) {
        candidate_delay_ = -1;
        return;
    }
    const int wanted = aligned_delay(bulk);
    // A move of the delay must be seen twice before a successor starts.
    if (candidate_delay_ >= 0 && abs(wanted - candidate_delay_) <= margin_ / 4) {
        start_shadow(wanted, true);
        candidate_delay_ = -1;
    } else {
        candidate_delay_ = wanted;
    }
}

// Frames with far-end sound are held down only once an echo was found: a
// microphone that does not hear the loudspeaker (a headset) never is.
bool SpeexCanceller::may_hold_down() const { return stats_.estimated_delay >= 0; }

// The output answers the previous input frame.
void SpeexCanceller::suppress_during_recovery(int16_t *out) {
    float target = 1.0f;
    const bool holding = recovering_ && held_frames_ <= frames_in(kLongestHoldSeconds, rate_, frame_);
    if (holding && frames_since_active_ <= echo_frames_ && may_hold_down()) {
        const double left = energy(out, frame_);
        if (left > kRecoveryShare * last_in_energy_)
            target = static_cast<float>(sqrt(kRecoveryShare * last_in_energy_ / left));
    }
    if (target == 1.0f && recovery_gain_ == 1.0f) return;
    const float start = recovery_gain_;
    for (int i = 0; i < frame_; ++i) {
        const float g = start + (target - start) * static_cast<float>(i + 1) / static_cast<float>(frame_);
        out[i] = static_cast<int16_t>(lrintf(g * out[i]));
    }
    recovery_gain_ = target;
}

void SpeexCanceller::process(const int16_t *played, const int16_t *captured, int16_t *out) {
    if (!ok_) {
        memmove(out, captured, sizeof(int16_t) * static_cast<size_t>(frame_));
        return;
    }
    played_.push(played);
    estimator_.push(played, captured, frame_);

    const double in_energy = energy(captured, frame_);
    Lane &primary = lanes_[primary_];
    Lane &shadow = lanes_[1 - primary_];
    run_lane(&primary, captured);
    const bool active = energy(reference_.data(), frame_) > kActiveRms * kActiveRms;
    if (shadow.running) run_lane(&shadow, captured);
    track(&primary, in_energy, active);
    track(&shadow, in_energy, active);

    // A trial is not heard before it takes over: it would be chosen frame by
    // frame in double talk too, where the quieter output may be the one
    // that took some of the near end.
    const bool shadow_heard = shadow.running && !shadow.trial &&
                              shadow.active_frames >= kShadowSettleFrames &&
                              shadow.out_energy < primary.out_energy;
    const Lane &heard = shadow_heard ? shadow : primary;
    // Until an echo is found the filters learn unheard: with no echo to
    // cancel, what a filter subtracts is of the near end (two endpoints with
    // a tone each, whose filters would each take the other's tone back out).
    const bool echo_found = stats_.estimated_delay >= 0;
    SpeexEchoState *const link = echo_found ? heard.state : nullptr;
    if (link != linked_) {
        linked_ = link;
        speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_STATE, linked_);
    }
    memmove(out, echo_found ? heard.out.data() : captured, sizeof(int16_t) * static_cast<size_t>(frame_));
    speex_preprocess_run(preprocess_, out);
    keep_tones();
    suppress_during_recovery(out);
    if (frames_since_active_ == 0) {
        erle_in_ += kFastSmoothing * (last_in_energy_ - erle_in_);
        erle_out_ += kFastSmoothing * (energy(out, frame_) - erle_out_);
        stats_.erle_db = 10.0 * log10((erle_in_ + 1.0) / (erle_out_ + 1.0));
    }
    last_in_energy_ = in_energy;
    frames_since_active_ = active ? 0 : std::min(frames_since_active_ + 1, 1L << 30);

    if (active) {
        ++active_frames_;
        watch_recovery();
        watch_for_collapse();
        compare_shadow();
        watch_for_distortion();
    }
    update_delay_estimate();
    stats_.delay = lag(lanes_[primary_]);
    stats_.saturation = lanes_[primary_].saturation / 32768.0;
    ++stats_.frames;
}
