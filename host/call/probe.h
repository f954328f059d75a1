// Mouth-to-ear latency on simulated devices. The sending endpoint's
// microphone plays a click once a second, each a tone burst whose pitch is
// one of kClickCodes codes, the codes in turn. The endpoint finds each click
// in what it captured, reads its code and places it in time with the
// simulated capture clock (CLOCK_MONOTONIC, or the virtual clock); that stamp, its low bits
// replaced by the code, rides in-band on a following packet. The receiving
// endpoint finds the click in what its simulated speaker played, reads its
// code, places it with the playback clock, and pairs it with the stamp of
// the same code among the latest its far ends sent. A click is thus paired
// with its own stamp even when the playout is seconds late after a stall, or
// when a trim or a shed backlog took a click out: a click never heard is
// never paired, and no stamp is paired twice. Both clocks are the machine's
// monotonic clock, so on one machine the difference is the delay a listener
// would notice, including device buffering, framing, coding, the network and
// the jitter buffer. In virtual time both ends are on the virtual clock.
//
// Where the delay goes (the stage table): the click's onset is also found
// where it passes each stage, and placed in time there: at the time the
// block holding it was handed on, plus its place in that block (a block
// handed on whole counts from its first sample). The sender finds it in
// the frame it takes from capture and in what it hands to the encoder, and
// sends those times with the stamp (StampStages); the receiver finds it in
// the mix it pulled from the jitter buffers (which says the packet and its
// arrival), in what it wrote to the playback FIFO, and at the ear. The
// codec's look-ahead is the onset's move from the encoder's input to the
// decoder's output, on the RTP timeline. Each stage is the difference of
// two such times, so the stages of a click add up to its mouth-to-ear delay.
//
// Threads: the call's thread.
#ifndef DRAVIK_HOST_CALL_PROBE_H
#define DRAVIK_HOST_CALL_PROBE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <array>
#include <vector>

#include "call/far_end.h"
#include "io/clock.h"
#include "io/devices.h"
#include "net/receiver.h"

// Click codes: code k is a burst at click_hz(k); a stamp's low 4 bits
// carry its click's code (the stamp loses at most 15 ns).
constexpr int kClickCodes = 16;
constexpr uint64_t kClickCodeMask = 15;
double click_hz(int code);

// kClickCodes seconds of microphone signal at `rate` (looped): second k
// starts with a 30 ms burst of code k, then silence.
std::vector<int16_t> click_signal(int rate);

// Finds click onsets (the first sample above `threshold` after at least
// `quiet_ms` of samples below it) and reads each click's code from the
// burst that follows its onset.
class ClickReader {
   public:
    enum class Event { kNone, kOnset, kClick };

    ClickReader(int rate, int threshold, int quiet_ms);
    // Takes the next sample of the stream. kOnset: a click starts at this
    // sample; kClick: the click that started last is read, code() says its
    // code (-1: no code stood out, as when a trim cut into the burst).
    Event push(int16_t sample);
    int code() const { return code_; }

   private:
    int decode() const;

    int threshold_;
    uint64_t quiet_needed_;
    uint64_t quiet_run_;
    size_t window_;         // samples of the burst read for its code
    size_t in_window_ = 0;  // samples read so far; 0: no click being read
    bool reading_ = false;
    double coeff_[kClickCodes];
    double s1_[kClickCodes], s2_[kClickCodes];  // Goertzel states
    int code_ = -1;
};

// The stages of a click's way from mouth to ear, in the order it passes them.
enum class Stage {
    kCapture,
    kFraming,
    kProcessing,
    kCodec,
    kNetwork,
    kJitterBuffer,
    kPlayout,
    kDevice,
    kCount
};
constexpr int kStages = static_cast<int>(Stage::kCount);
const char *stage_name(Stage stage);
// One click's stages and its mouth-to-ear delay, in ms.
struct ClickStages {
    std::array<double, kStages> ms{};
    double total_ms = 0;
};

// StampStages' units: 10 us, and 48 kHz ticks for positions.
constexpr int64_t kStageUnitNs = 10'000;
constexpr int kOnsetTickHz = 48000;

// The sending side of a voice rendered frame by frame on a clock (a
// simulated peer): reads the clicks in what it spoke and gives the stamps,
// with its stages: no capture or processing, a frame of framing.
class ClickStamper {
   public:
    explicit ClickStamper(int rate);
    // `count` samples spoken during the frame before `sent_ns`. Returns the
    // stamp for the packet that carries them (ns 0: none).
    ProbeStamp spoken(const int16_t *frame, int count, int64_t sent_ns);
    size_t clicks() const { return clicks_; }

   private:
    int rate_;
    ClickReader mouth_;
    int64_t onset_ns_ = 0;
    uint64_t spoken_ = 0;         // samples before this frame
    uint64_t onset_at_ = 0;       // the onset's sample
    int64_t onset_frame_ns_ = 0;  // when the frame holding it began
    int64_t onset_sent_ns_ = 0;   // and was sent
    int64_t next_sent_ns_ = 0;    // and the frame after it (0: not yet)
    size_t clicks_ = 0;
};

class LatencyProbe {
   public:
    // `rate`: the device rate; `period`: the device period in frames;
    // `devices` (simulated, outliving the probe) place its periods in time;
    // `network_rate`: the rate of the frames sent and mixed (0: `rate`);
    // `clock` (may be null, else outliving the probe) places the sending
    // side's stages.
    LatencyProbe(int rate, int period, const SoundDevices &devices, int network_rate = 0,
                 const Clock *clock = nullptr);

    // Sending side: the device frame just captured, in order from the
    // stream's start. A click read in it yields a stamp for take_stamp.
    void captured(const int16_t *frame, size_t count);
    // The network frame about to be handed to the encoder (at the network
    // rate, in order), before take_stamp for it.
    void sending(const int16_t *frame, size_t count);
    // The stamp to send with the next packet (ns 0: none), cleared once
    // taken; with its stages once the frame after the onset's went out.
    ProbeStamp take_stamp();
    // Receiving side, for the stage table: the frame of the mix (network
    // rate) pulled from `far_end` at `pulled_ns`, and the device-rate
    // samples written to the playback FIFO at `now_ns`.
    void mixed(const int16_t *mix, size_t count, int64_t pulled_ns, const FarEnd &far_end);
    void queued(const int16_t *samples, size_t count, int64_t now_ns);
    // Receiving side: reads what the simulated speaker played since the last
    // call and pairs each click in it with its stamp among the far end's
    // `streams`.
    void listen(const std::vector<StreamReport> &streams);
    // The same for `count` played samples from stream index `first` on,
    // with the playback period that had played `frames_before` frames before
    // it ran at `period_ns`.
    void heard(const int16_t *samples, size_t count, uint64_t first, uint64_t frames_before,
               uint64_t period_ns, const std::vector<StreamReport> &streams);

    // The stamp for a click of `code` found at `ns`.
    static uint64_t stamp_of(uint64_t ns, int code) {
        return (ns & ~kClickCodeMask) | static_cast<uint64_t>(code);
    }

    size_t clicks_sent() const { return clicks_sent_; }
    // Clicks heard with no stamp of their code sent within kMaxPairingNs.
    size_t unmatched() const { return unmatched_; }
    const std::vector<double> &delays_ms() const { return delays_ms_; }
    // The stages of the clicks placed at every stage, but those of the
    // playout's first 2 s (from the first such click on), while it settles.
    const std::vector<ClickStages> &stages() const { return stages_; }
    void report(FILE *to) const;

    // A click heard longer than this after its stamp is not paired.
    static constexpr int64_t kMaxPairingNs = 8'000'000'000;

   private:
    // A click's onset found in the mix (per stream it may be on) or in the FIFO.
    struct Passage {
        int code = -1;  // -1: its code not read yet
        uint32_t ssrc = 0;
        int64_t network_ns = 0;  // when its packet arrived (placed at the onset)
        int64_t pulled_ns = 0;   // when it left the jitter buffer
        uint32_t timestamp = 0;  // the onset on the RTP timeline
        uint32_t packet = 0;     // the RTP timestamp of the packet that held it
        uint32_t step = 0;       // that stream's frame, RTP units
        int clock = 0;           // that stream's RTP clock
    };
    void pair(int code, int64_t ear_ns, const std::vector<StreamReport> &streams);
    bool paired_before(uint64_t stamp) const;
    void place_in_mix(size_t at, int64_t pulled_ns, const FarEnd &far_end);
    void read_code(std::vector<Passage> *passages, int code);
    void add_stages(uint64_t stamp, const StreamReport::StampedPacket &packet, uint32_t ssrc, int64_t ear_ns);
    const Passage *find(const std::vector<Passage> &passages, int code, uint32_t ssrc, int64_t from_ns,
                        int64_t to_ns) const;
    void report_stages(FILE *to) const;

    int rate_;
    int period_;
    int network_rate_;
    const SoundDevices &devices_;
    const Clock *clock_;
    ClickReader mouth_, ear_, sent_, mix_, fifo_;
    // Sending side: the click being read, where it passed.
    int64_t capture_ns_ = 0, framing_ns_ = 0, processing_ns_ = 0;
    uint64_t sent_count_ = 0;     // network samples handed to the encoder before this frame
    uint64_t sent_onset_ = 0;     // the onset's sample among them
    int64_t onset_frame_ns_ = 0;  // when the frame holding it went
    int64_t next_frame_ns_ = 0;   // and the frame after it (0: not yet)
    uint64_t frame_first_ = 0;    // the first sample of the frame about to be sent
    int stamp_wait_ = 0;          // frames the pending stamp waited for its stages
    // Receiving side: the latest passages through the mix and the FIFO.
    std::vector<Passage> mixed_, queued_;
    std::vector<ClickStages> stages_;  // of the clicks heard kSettlingNs after the first
    int64_t first_heard_ns_ = 0;       // the first click placed at every stage, at the ear
    uint64_t captured_ = 0;
    uint64_t played_ = 0;
    uint64_t mouth_ns_ = 0;  // the onset of the click being read
    int64_t ear_ns_ = 0;
    ProbeStamp pending_stamp_;
    size_t clicks_sent_ = 0;
    size_t unmatched_ = 0;
    std::vector<uint64_t> paired_;  // stamps paired already, the latest few
    std::vector<int16_t> playback_;
    std::vector<double> delays_ms_;
};

// Summary of a set of delays: min, median, 95th percentile (nearest rank), max.
struct DelaySummary {
    double min = 0, median = 0, p95 = 0, max = 0;
};
DelaySummary summarize(std::vector<double> delays);

#endif
