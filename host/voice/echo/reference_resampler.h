// The played signal on the microphone's clock: what the echo canceller's
// filters take as their reference.
//
// Played samples are appended a frame at a time and read back on a timeline
// that advances by exactly one frame per frame: position p holds the played
// signal at position p as the microphone's clock counts it. Without a drift
// that is the played sample p itself. With a drift set, speexdsp's resampler
// (as libdravikclient exports it) turns the played signal into that clock's
// samples, so the echo path a filter sees stands still: the delay of the echo
// moves on the timeline instead, as it does in the room, by a sample every
// 1e6 / ppm samples. The resampler is made at set-up; setting a drift, and
// every frame after, allocates nothing.
//
// Once resampling, the newest position of the timeline that can be read
// trails the newest played sample by the resampler's latency (half its
// filter, 1 ms at 16 kHz) and by the drift so far; a read of positions not
// yet written (a filter less than that behind the played signal) gets the
// newest ones instead.
//
// One object serves one canceller; its methods must not be called concurrently.
#ifndef DRAVIK_HOST_VOICE_ECHO_REFERENCE_RESAMPLER_H
#define DRAVIK_HOST_VOICE_ECHO_REFERENCE_RESAMPLER_H

#include <stdint.h>

#include <vector>

typedef struct SpeexResamplerState_ SpeexResamplerState;

class ReferenceResampler {
   public:
    // The largest drift taken, in ppm either way.
    static constexpr double kMaxPpm = 1000.0;

    // Frames of `frame` samples at `rate` Hz; reads reach up to `max_lag`
    // samples behind the newest played sample, plus half a second of drift.
    ReferenceResampler(int rate, int frame, int max_lag);
    ~ReferenceResampler();
    ReferenceResampler(const ReferenceResampler &) = delete;
    ReferenceResampler &operator=(const ReferenceResampler &) = delete;

    // False when a size is 0 or less or speexdsp made no resampler.
    bool ok() const { return resampler_ != nullptr; }

    // Appends the frame played now and advances the timeline by a frame.
    // Allocates nothing.
    void push(const int16_t *played);

    // From the next push on, the played signal is resampled for a
    // loudspeaker `ppm` parts per million faster than the microphone
    // (negative: slower), clamped to +-kMaxPpm. Until a first drift other
    // than 0 is set the played samples pass unchanged; after it they are
    // resampled even at 0. Allocates nothing.
    void set_drift(double ppm);
    bool resampling() const { return resampling_; }

    // The frame of the timeline that ends `delay` positions before its
    // newest (the end of the last push): `frame` samples into `out`.
    void read(int delay, int16_t *out) const;

    // Positions the newest sample written trails the timeline's newest by:
    // a filter reading `delay` positions back is delay - slip() samples
    // behind the newest played sample.
    long long slip() const { return timeline_ - written_; }

    // Samples by which resampling delays the played signal: slip() once
    // resampling starts, before any drift adds to it.
    int latency() const;

   private:
    void write(const int16_t *in, int count);
    void start_resampling();

    int rate_, frame_;
    SpeexResamplerState *resampler_ = nullptr;
    bool resampling_ = false;
    double ppm_ = 0;
    std::vector<int16_t> ring_;  // positions written_ - size .. written_ - 1 at index position % size
    std::vector<int16_t> produced_;
    long long timeline_ = 0;  // frames pushed times frame
    long long written_ = 0;   // positions written
};

#endif
