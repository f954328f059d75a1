// The echo stage of the host's voice path, as `--echo-cancel` chooses it: the
// host's canceller (host/voice/echo), the client library's front (echo_cancel,
// which speexdsp runs as 8 kHz audio), or none.
#ifndef DRAVIK_HOST_VOICE_ECHO_PATH_H
#define DRAVIK_HOST_VOICE_ECHO_PATH_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

class EchoCanceller;

enum class EchoMode { kHost, kFront, kOff };

class EchoPath {
   public:
    EchoPath();
    ~EchoPath();
    EchoPath(const EchoPath &) = delete;
    EchoPath &operator=(const EchoPath &) = delete;

    // Frames of `frame` samples at `rate`. `delay_hint`: the expected delay
    // from a played sample to its echo, in samples (0: measured). With the
    // host's canceller, `denoise` is its noise suppression (its residual echo
    // suppressor does both); the front leaves noise to the library's
    // suppressor. The library's front is one per process.
    bool open(EchoMode mode, int rate, int frame, int delay_hint, bool denoise, std::string *error);
    // `played`: the frame sent to the loudspeaker now; `captured`: the
    // microphone frame taken now. `out` may be `captured`.
    void run(const int16_t *played, const int16_t *captured, int16_t *out);
    void close();

    EchoMode mode() const { return mode_; }
    // True when the stage suppresses noise itself (the host's canceller).
    bool denoises() const { return mode_ == EchoMode::kHost; }
    // Samples by which the output lags the microphone signal.
    int latency() const;
    // One line for a report ("" when off).
    std::string describe() const;

   private:
    EchoMode mode_ = EchoMode::kOff;
    int frame_ = 0;
    std::unique_ptr<EchoCanceller> host_;
};

// The echo stage over a recording, block by block: the output lines up with
// the input (the stage's latency is dropped at the start and flushed by
// finish()).
class AlignedEchoPath {
   public:
    bool open(EchoMode mode, int rate, int frame, bool denoise, std::string *error);
    // `count` (up to a frame) samples of the played reference and of the
    // recording, at the same instants; appends what is ready to `out`.
    void feed(const int16_t *played, const int16_t *captured, int count, std::vector<int16_t> *out);
    // Appends the rest: as many samples in all as were fed.
    void finish(std::vector<int16_t> *out);
    std::string describe() const { return path_.describe(); }

   private:
    void run_frame(std::vector<int16_t> *out);

    EchoPath path_;
    int frame_ = 0;
    long to_skip_ = 0;  // output samples still to drop
    long fed_ = 0, given_ = 0;
    std::vector<int16_t> played_, captured_, cleaned_;
    int pending_ = 0;  // samples waiting in played_ and captured_
};

#endif
