#include "net/receiver.h"

#include <math.h>
#include <speex/speex_jitter.h>
#include <string.h>

#include <algorithm>

#include "dravikclient.h"
#include "net/delay_target.h"

namespace {

constexpr int kFecSlots = 8;
// A stream that sent nothing for this long (longer than a burst of losses)
// is not concealed but starved.
constexpr int64_t kLiveNs = 300'000'000;
// Frames of loss concealment before a starved stream falls silent.
constexpr int kMaxStarvedConcealment = 5;
// Of the frame held for FEC, the playout trim may take this much: its own
// guard still leaves the packet after a lost one a millisecond.
constexpr int64_t kFecTrimSlackNs = 2'000'000;
// A frame played without its packet counts as lost to the delay target when
// the packet has not come this long after (else it was late: jitter or a
// slow clock, which the target follows otherwise).
constexpr int64_t kLateWindowNs = 100'000'000;
// What the playout may take at one time: a device period of up to 512
// frames at 48 kHz and the rest of the frame it began in.
constexpr int64_t kPullReachNs = 20'000'000;
// A backlog of one frame waits this many pulls for a quiet frame to shed.
constexpr int kQuietWaitPulls = 50;

bool later(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

struct FecSlot {
    bool used = false;
    uint32_t timestamp = 0;
    size_t length = 0;
    uint8_t payload[kMaxPayload];
};

}  // namespace

class ReceiveStream {
   public:
    // `report` (the stream's record's totals) outlives the stream. The
    // sender's frames hold `packet_samples` at `rate`: the jitter buffer
    // steps in them, whatever length the playout pulls.
    ReceiveStream(StreamReport &report, uint8_t payload_type, int rate, int packet_samples)
        : payload_type_(payload_type),
          packet_samples_(static_cast<size_t>(packet_samples)),
          step_(static_cast<uint32_t>(static_cast<int64_t>(rtp_clock(payload_type, rate)) * packet_samples /
                                      rate)),
          clock_(rtp_clock(payload_type, rate)),
          report_(report),
          step_ns_(static_cast<int64_t>(step_) * 1'000'000'000 / clock_),
          target_(clock_, step_),
          faded_(packet_samples_),
          decoded_(packet_samples_),
          fec_(kFecSlots) {
        report_.rtp_clock = clock_;
        report_.rtp_step = step_;
    }
    ~ReceiveStream() {
        if (jitter_) jitter_buffer_destroy(jitter_);
    }

    bool open(int rate) {
        jitter_ = jitter_buffer_init(static_cast<int>(step_));
        decoder_ = make_decoder(payload_type_, rate, static_cast<int>(packet_samples_));
        if (!jitter_ || !decoder_) return false;
        spx_int32_t concealment = static_cast<spx_int32_t>(step_);
        jitter_buffer_ctl(jitter_, JITTER_BUFFER_SET_CONCEALMENT_SIZE, &concealment);
        // Left to itself the buffer trades a late packet for very little
        // delay (a late packet is a lost frame); here a percent of late
        // packets is worth 160 ms of delay.
        spx_int32_t late_cost = static_cast<spx_int32_t>(clock_ * 160 / 1000);
        jitter_buffer_ctl(jitter_, JITTER_BUFFER_SET_LATE_COST, &late_cost);
        return true;
    }

    size_t packet_samples() const { return packet_samples_; }

    // The shortest wait of a played packet since the last call; -1: none played.
    int64_t take_least_wait_ns() {
        const int64_t least = least_wait_ns_ == kNoWait ? -1 : least_wait_ns_;
        least_wait_ns_ = kNoWait;
        return least;
    }
    uint8_t payload_type() const { return payload_type_; }

    // Takes an authentic packet's header and `length` bytes of its payload.
    void put(const RtpHeader &h, const uint8_t *payload, size_t length, int64_t arrival_ns) {
        update_jitter(h.timestamp, arrival_ns);
        target_.arrived(h.timestamp, arrival_ns);
        if (missing_ns_ >= 0 && h.timestamp == missing_ts_) missing_ns_ = -1;  // late, not lost
        if (have_played_ && later(played_until_, h.timestamp)) ++report_.late;
        if (!have_newest_) {
            first_timestamp_ = h.timestamp;
            first_arrival_ns_ = arrival_ns;
        }
        if (!have_newest_ || later(h.timestamp, newest_)) newest_ = h.timestamp;
        have_newest_ = true;
        last_arrival_ns_ = arrival_ns;
        if (h.has_stamp) {
            report_.last_stamp_ns = h.stamp_ns;
            report_.last_stamp_arrival_ns = arrival_ns;
            auto &recent = report_.recent_stamps_ns;
            std::copy_backward(recent.begin(), recent.end() - 1, recent.end());
            recent[0] = h.stamp_ns;
            auto &stamped = report_.recent_stamped;
            std::copy_backward(stamped.begin(), stamped.end() - 1, stamped.end());
            stamped[0] = StreamReport::StampedPacket{h.timestamp, h.has_stages, h.stages};
        }

        JitterBufferPacket p{};
        p.data = reinterpret_cast<char *>(const_cast<uint8_t *>(payload));
        p.len = static_cast<spx_uint32_t>(length);
        p.timestamp = h.timestamp;
        p.span = step_;
        p.sequence = h.sequence;
        p.user_data = static_cast<spx_uint32_t>(arrival_ns / 1000);
        jitter_buffer_put(jitter_, &p);
        keep_for_fec(h.timestamp, payload, length);
        carries_fec_ = carries_fec_ || decoder_->carries_redundancy(payload, length);
    }

    // The next `samples` for the playout: the rest of the sender's frame
    // decoded last, then as many of its frames as they need.
    void pull(int64_t now_ns, int16_t *frame, size_t samples) {
        for (size_t done = 0; done < samples;) {
            if (held_ == 0) {
                pull_packet_frame(now_ns, decoded_.data(), packet_samples_);
                held_ = packet_samples_;
            }
            if (done == 0) {
                report_.pull_timestamp =
                    decoded_timestamp_ +
                    static_cast<uint32_t>((packet_samples_ - held_) * step_ / packet_samples_);
                report_.pull_ns = now_ns;
            }
            const size_t n = std::min(held_, samples - done);
            memcpy(frame + done, decoded_.data() + (packet_samples_ - held_), n * sizeof *frame);
            held_ -= n;
            done += n;
        }
    }

   private:
    // The sender's next frame from the jitter buffer, with the backlog above
    // the target shed after it.
    void pull_packet_frame(int64_t now_ns, int16_t *frame, size_t samples) {
        if (have_played_) target_.measure(now_ns, played_until_);
        if (missing_ns_ >= 0 && now_ns - missing_ns_ > kLateWindowNs) {
            target_.lost(now_ns);
            missing_ns_ = -1;
        }
        follow_losses(now_ns);
        play_next(now_ns, frame, samples);
        if (report_.played > 0 && frames_since_start_ < kFirstSecondFrames &&
            ++frames_since_start_ == kFirstSecondFrames) {
            report_.first_second_late = report_.late;
            report_.first_second_concealed = report_.concealed;
            report_.first_second_inserted = report_.inserted;
        }
        const int over = std::min(target_.frames_over(), frames_ahead());
        if (over > 0 && (over > 1 || quiet(frame, samples) || ++quiet_wait_ > kQuietWaitPulls))
            shed(over, frame, samples);
        finish_pull(now_ns);
    }

    void finish_pull(int64_t now_ns) {
        jitter_buffer_tick(jitter_);
        target_.pulled(now_ns);
        report_.target_ms = target_.target_ms();
        report_.off_target_ms = target_.longest_off_target_ms();
    }

    // While losses are seen, the delay holds a frame more: the jitter
    // buffer's margin, which it grows its delay by; once they stop, the
    // margin goes and the frame is shed at the next quiet frame.
    void follow_losses(int64_t now_ns) {
        const bool wanted = carries_fec_ && target_.wants_fec_frame(now_ns);
        if (wanted == target_.fec_frame() || !have_played_) return;
        target_.set_fec_frame(wanted);
        spx_int32_t margin = wanted ? static_cast<spx_int32_t>(step_) : 0;
        jitter_buffer_ctl(jitter_, JITTER_BUFFER_SET_MARGIN, &margin);
    }

    // Frames from the one to play next to the newest that arrived: how many
    // a shed may leave out and still have a frame to fade in.
    int frames_ahead() const {
        if (!have_newest_ || !have_played_ || later(played_until_, newest_ + step_)) return 0;
        return static_cast<int>((newest_ + step_ - played_until_) / step_);
    }

    // A frame well below the stream's recent level (a pause between words).
    bool quiet(const int16_t *frame, size_t samples) const {
        double energy = 0;
        for (size_t i = 0; i < samples; ++i) energy += static_cast<double>(frame[i]) * frame[i];
        energy /= static_cast<double>(samples);
        return energy < 1e4 || energy * 10.0 < level_;
    }

    // Leaves out the frame just played and the `frames` - 1 after it: the
    // frame after those replaces it, faded in over half a frame.
    void shed(int frames, int16_t *frame, size_t samples) {
        int left_out = 1;
        while (left_out < frames && skip_one()) ++left_out;
        JitterBufferPacket p{};
        p.data = reinterpret_cast<char *>(packet_);
        p.len = sizeof packet_;
        spx_int32_t offset = 0;
        if (jitter_buffer_get(jitter_, &p, static_cast<spx_int32_t>(step_), &offset) == JITTER_BUFFER_OK) {
            mark_played(p.timestamp + p.span);
            if (decoder_->decode(packet_, p.len, faded_.data())) crossfade(frame, faded_.data(), samples);
        } else {
            mark_played(played_until_ + step_);
        }
        report_.shed += static_cast<uint64_t>(left_out);
        target_.shed(left_out);
        quiet_wait_ = 0;
    }

    bool skip_one() {
        JitterBufferPacket p{};
        p.data = reinterpret_cast<char *>(packet_);
        p.len = sizeof packet_;
        spx_int32_t offset = 0;
        const int got = jitter_buffer_get(jitter_, &p, static_cast<spx_int32_t>(step_), &offset);
        if (got == JITTER_BUFFER_INSERTION) return false;
        mark_played(got == JITTER_BUFFER_OK ? p.timestamp + p.span : played_until_ + step_);
        return true;
    }

    static void crossfade(int16_t *frame, const int16_t *next, size_t samples) {
        const size_t fade = samples / 2;
        for (size_t i = 0; i < fade; ++i) {
            const float w = (static_cast<float>(i) + 0.5f) / static_cast<float>(fade);
            frame[i] = static_cast<int16_t>(
                lrintf((1.0f - w) * static_cast<float>(frame[i]) + w * static_cast<float>(next[i])));
        }
        std::copy(next + fade, next + samples, frame + fade);
    }

    // The playout may take frames shorter than kPullReachNs two at one time
    // (a device period longer than a frame, or a playout frame of two), so
    // a stream of them starts once the frame after its first is there too,
    // or its first packet waited two frames (a sender that fell silent).
    bool may_start(int64_t now_ns) const {
        if (step_ns_ >= kPullReachNs || have_played_ || report_.played > 0) return true;
        return have_newest_ && (newest_ != first_timestamp_ || now_ns - first_arrival_ns_ >= 2 * step_ns_);
    }

    void play_next(int64_t now_ns, int16_t *frame, size_t samples) {
        if (!may_start(now_ns)) {
            memset(frame, 0, samples * sizeof *frame);
            return;
        }
        JitterBufferPacket p{};
        p.data = reinterpret_cast<char *>(packet_);
        p.len = sizeof packet_;
        spx_int32_t offset = 0;
        const int got = jitter_buffer_get(jitter_, &p, static_cast<spx_int32_t>(step_), &offset);
        decoded_timestamp_ = got == JITTER_BUFFER_OK ? p.timestamp : played_until_;
        if (got == JITTER_BUFFER_OK) {
            if (have_played_ && later(p.timestamp, played_until_))
                report_.skipped += (p.timestamp - played_until_) / step_;
            if (decoder_->decode(packet_, p.len, frame)) {
                played(now_ns, p.user_data, frame, samples);
                keep_decoded(p.timestamp, now_ns, p.user_data);
            } else {
                ++report_.decode_failed;
                decoder_->conceal(frame);
            }
            mark_played(p.timestamp + p.span);
        } else if (got == JITTER_BUFFER_INSERTION) {
            ++report_.inserted;
            decoder_->conceal(frame);
        } else if (!have_played_ && report_.played == 0) {
            memset(frame, 0, samples * sizeof *frame);  // not started yet
        } else {
            missing(now_ns, p.timestamp, frame, samples);
            mark_played(p.timestamp + step_);
        }
    }

    // A frame decoded from its own packet, which arrived at `arrival_us`.
    void played(int64_t now_ns, uint32_t arrival_us, const int16_t *frame, size_t samples) {
        ++report_.played;
        starved_run_ = 0;
        const uint32_t waited_us = static_cast<uint32_t>(now_ns / 1000) - arrival_us;
        const double waited_ms = waited_us < 10'000'000u ? waited_us / 1000.0 : 0.0;
        report_.playout_ms =
            report_.played == 1 ? waited_ms : report_.playout_ms * (31.0 / 32.0) + waited_ms / 32.0;
        // The playout trim keeps the FEC frame: it sees the wait beyond it
        // (the trim's guard covers part of the frame).
        const int64_t beyond =
            static_cast<int64_t>(waited_us) * 1000 - (target_.fec_frame() ? step_ns_ - kFecTrimSlackNs : 0);
        if (waited_us < 10'000'000u) least_wait_ns_ = std::min(least_wait_ns_, std::max<int64_t>(0, beyond));
        double energy = 0;
        for (size_t i = 0; i < samples; ++i) energy += static_cast<double>(frame[i]) * frame[i];
        level_ += (energy / static_cast<double>(samples) - level_) / 16.0;
    }

    // The decoded frame's arrival, for the probe's stage table.
    void keep_decoded(uint32_t timestamp, int64_t now_ns, uint32_t arrival_us) {
        const uint32_t waited_us = static_cast<uint32_t>(now_ns / 1000) - arrival_us;
        auto &recent = report_.recent_decoded;
        std::copy_backward(recent.begin(), recent.end() - 1, recent.end());
        recent[0] = StreamReport::DecodedFrame{timestamp, now_ns - int64_t{1000} * waited_us, now_ns};
    }

    void missing(int64_t now_ns, uint32_t timestamp, int16_t *frame, size_t samples) {
        if (now_ns - last_arrival_ns_ > kLiveNs) {
            ++report_.starved;
            if (starved_run_++ < kMaxStarvedConcealment)
                decoder_->conceal(frame);
            else
                memset(frame, 0, samples * sizeof *frame);
            return;
        }
        if (missing_ns_ < 0) {
            missing_ts_ = timestamp;
            missing_ns_ = now_ns;
        }
        const FecSlot &next = fec_[slot(timestamp + step_)];
        if (next.used && next.timestamp == timestamp + step_ &&
            decoder_->recover(next.payload, next.length, frame)) {
            ++report_.recovered;
            return;
        }
        ++report_.concealed;
        decoder_->conceal(frame);
    }

    void mark_played(uint32_t until) {
        played_until_ = until;
        have_played_ = true;
    }

    size_t slot(uint32_t timestamp) const { return (timestamp / step_) % kFecSlots; }

    void keep_for_fec(uint32_t timestamp, const uint8_t *payload, size_t length) {
        FecSlot &s = fec_[slot(timestamp)];
        s.used = true;
        s.timestamp = timestamp;
        s.length = length;
        memcpy(s.payload, payload, length);
    }

    // RFC 3550 appendix A.8, in timestamp units.
    void update_jitter(uint32_t timestamp, int64_t arrival_ns) {
        const int64_t arrival = arrival_ns / 1000 * clock_ / 1'000'000;
        const int64_t transit = arrival - static_cast<int64_t>(timestamp);
        if (have_transit_) {
            int64_t d = static_cast<int32_t>(static_cast<uint32_t>(transit - last_transit_));
            if (d < 0) d = -d;
            interarrival_ += (static_cast<double>(d) - interarrival_) / 16.0;
            report_.jitter_ms = interarrival_ * 1000.0 / clock_;
        }
        last_transit_ = transit;
        have_transit_ = true;
    }

    const uint8_t payload_type_;
    const size_t packet_samples_;  // samples of the sender's frame
    const uint32_t step_;
    const int clock_;
    StreamReport &report_;
    JitterBuffer *jitter_ = nullptr;
    std::unique_ptr<VoiceDecoder> decoder_;
    int64_t last_arrival_ns_ = 0;
    bool have_newest_ = false;
    uint32_t newest_ = 0;
    uint32_t first_timestamp_ = 0;  // of the first packet that came, at first_arrival_ns_
    int64_t first_arrival_ns_ = 0;
    bool have_played_ = false;
    uint32_t played_until_ = 0;
    int starved_run_ = 0;
    static constexpr int64_t kNoWait = INT64_MAX;
    int64_t least_wait_ns_ = kNoWait;
    bool have_transit_ = false;
    int64_t last_transit_ = 0;
    double interarrival_ = 0;  // timestamp units
    const int64_t step_ns_;
    DelayTarget target_;
    uint32_t missing_ts_ = 0;  // a frame played without its packet, since missing_ns_
    int64_t missing_ns_ = -1;  // -1: none waiting to tell loss from lateness
    double level_ = 0;         // mean square of the frames played lately
    int quiet_wait_ = 0;
    static constexpr int kFirstSecondFrames = 50;
    int frames_since_start_ = 0;      // frames pulled since the first one played, up to kFirstSecondFrames
    bool carries_fec_ = false;        // a packet carried redundancy: a frame held for it can be rebuilt
    std::vector<int16_t> faded_;      // the frame faded in over a shed
    std::vector<int16_t> decoded_;    // the sender's frame pulled last
    size_t held_ = 0;                 // its samples not given to the playout yet
    uint32_t decoded_timestamp_ = 0;  // its RTP timestamp
    std::vector<FecSlot> fec_;
    uint8_t packet_[kMaxCiphertext];
};

// What the receiver keeps of one announced stream for as long as its keys
// live.
struct StreamRecord {
    uint32_t ssrc = 0;
    uint8_t nonce[kNonceBytes] = {};
    int peer = -1;
    StreamProtection keys;
    ReplayWindow window;
    StreamReport report;
    int64_t pending_gap = 0;  // indices a jump beyond the window skipped, not yet counted lost
    int64_t jump_from = -1;   // the highest index before that jump
    int64_t last_arrival_ns = 0;
    RtcpReception rtcp;
    std::unique_ptr<Protection> rtcp_protection;  // under dravik: the stream's RTCP keys
    std::unique_ptr<ReceiveStream> stream;        // while packets come

    // Counts an authentic, fresh index as received, before the window takes
    // it: a small gap is loss at once, a late packet fills one; a jump
    // beyond the window is loss only once the stream goes on after it, so a
    // lone packet far ahead (a key holder's forgery) adds none.
    void count(int64_t index) {
        ++report.received;
        const int64_t highest = window.highest();
        if (highest < 0) return;
        if (index > highest) {
            report.lost += static_cast<uint64_t>(pending_gap);
            pending_gap = 0;
            const int64_t gap = index - highest - 1;
            if (gap < ReplayWindow::kSize) {
                report.lost += static_cast<uint64_t>(gap);
            } else {
                pending_gap = gap;
                jump_from = highest;
            }
        } else if (pending_gap > 0 && index > jump_from) {
            --pending_gap;
        } else if (report.lost > 0) {
            --report.lost;
        }
    }
};

namespace {

constexpr size_t kMaxRetiredReports = 1024;

bool same_nonce(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, kNonceBytes) == 0; }

std::array<uint8_t, 128> own_payload_types() {
    std::array<uint8_t, 128> map{};
    for (const CodecRow *codec : codec_table()) map[codec->payload_type] = codec->payload_type;
    return map;
}

}  // namespace

Receiver::Receiver(const KeySchedule &keys, int rate, size_t listed_peers, size_t max_streams,
                   int64_t idle_ns, int frame_samples)
    : Receiver(&keys, nullptr, rate, listed_peers, max_streams, idle_ns, frame_samples) {}

Receiver::Receiver(Protection *inbound, int rate, size_t listed_peers, size_t max_streams, int64_t idle_ns,
                   int frame_samples)
    : Receiver(nullptr, inbound, rate, listed_peers, max_streams, idle_ns, frame_samples) {
    codec_of_ = own_payload_types();
}

Receiver::Receiver(const KeySchedule *keys, Protection *inbound, int rate, size_t listed_peers,
                   size_t max_streams, int64_t idle_ns, int frame_samples)
    : keys_(keys),
      inbound_(inbound),
      unkeyed_(keys == nullptr),
      wire_(keys ? 0 : kMaxDatagram),
      rate_(rate),
      listed_peers_(listed_peers),
      unlisted_streams_(max_streams > listed_peers ? max_streams - listed_peers : 0),
      max_streams_(std::max<size_t>(max_streams, 1)),
      idle_ns_(idle_ns),
      rejected_(1),
      plain_(kMaxCiphertext),
      rtcp_plain_(kMaxRtcpDatagram),
      frame_(
          static_cast<size_t>(frame_samples > 0 ? frame_samples : frame_samples_at(rate, kDefaultFrameMs))) {}

Receiver::~Receiver() = default;

void Receiver::set_payload_types(const std::array<uint8_t, 128> &codec_of) {
    dravik::MutexLock lock(mutex_);
    codec_of_ = codec_of;
}

void Receiver::count(int peer, Reject cause) {
    const size_t row = peer < 0 ? 0 : static_cast<size_t>(peer) + 1;
    if (row >= rejected_.size()) {
        if (row > 1024) return;
        rejected_.resize(row + 1, RejectCounts{});
    }
    ++rejected_[row][static_cast<size_t>(cause)];
}

void Receiver::reject(int peer, Reject cause) {
    dravik::MutexLock lock(mutex_);
    count(peer, cause);
}

StreamRecord *Receiver::find(uint32_t ssrc) {
    for (auto &r : records_)
        if (r->ssrc == ssrc) return r.get();
    return nullptr;
}

bool Receiver::given_up(uint32_t ssrc, const uint8_t *nonce) const {
    for (const GivenUp &g : given_up_)
        if (g.ssrc == ssrc && same_nonce(g.nonce, nonce)) return true;
    return false;
}

void Receiver::give_up(size_t index) {
    StreamRecord &r = *records_[index];
    GivenUp g{r.ssrc, {}};
    memcpy(g.nonce, r.nonce, kNonceBytes);
    if (given_up_.size() < kGivenUp) {
        given_up_.push_back(g);
    } else {
        given_up_[given_up_next_] = g;
        given_up_next_ = (given_up_next_ + 1) % kGivenUp;
    }
    if (retired_.size() < kMaxRetiredReports) retired_.push_back(r.report);
    records_.erase(records_.begin() + static_cast<long>(index));
}

bool Receiver::make_room_for_unlisted() {
    if (unlisted_streams_ == 0) return false;
    size_t unlisted = 0, victim = records_.size();
    for (size_t i = 0; i < records_.size(); ++i) {
        const StreamRecord &r = *records_[i];
        if (r.peer >= 0) continue;
        ++unlisted;
        // A stream that never brought an authentic packet goes first, then
        // the one silent longest.
        if (victim == records_.size()) {
            victim = i;
            continue;
        }
        const StreamRecord &v = *records_[victim];
        if ((r.report.received > 0) < (v.report.received > 0) ||
            ((r.report.received > 0) == (v.report.received > 0) && r.last_arrival_ns < v.last_arrival_ns))
            victim = i;
    }
    if (unlisted >= unlisted_streams_) give_up(victim);
    return true;
}

Receiver::Admission Receiver::admit(uint32_t ssrc, const uint8_t *nonce, int peer, int64_t now_ns,
                                    Reject *cause) {
    dravik::MutexLock lock(mutex_);
    return admit_locked(ssrc, nonce, peer, now_ns, cause);
}

Receiver::Admission Receiver::admit_locked(uint32_t ssrc, const uint8_t *nonce, int peer, int64_t now_ns,
                                           Reject *cause) {
    const bool listed = peer >= 0 && static_cast<size_t>(peer) < listed_peers_;
    if (!listed) peer = -1;
    for (const auto &r : records_)
        if (r->ssrc == ssrc && same_nonce(r->nonce, nonce)) return Admission::Held;
    if (given_up(ssrc, nonce)) {
        *cause = Reject::Replay;
        return Admission::Refused;
    }
    for (const auto &r : records_)
        if (r->ssrc == ssrc && !(listed && r->peer == peer)) {
            *cause = Reject::SsrcCollision;
            return Admission::Refused;
        }
    auto record = std::make_unique<StreamRecord>();
    record->ssrc = ssrc;
    memcpy(record->nonce, nonce, kNonceBytes);
    record->peer = peer;
    record->report.ssrc = ssrc;
    record->report.peer = peer;
    record->last_arrival_ns = now_ns;
    record->report.last_heard_ns = now_ns;
    record->rtcp.start(ssrc);
    if (keys_ && (!record->keys.start(*keys_, ssrc, nonce) ||
                  !(record->rtcp_protection = make_dravik_protection(*keys_, ssrc, nonce)))) {
        *cause = Reject::DecryptRejected;
        return Admission::Refused;
    }
    if (listed) {
        for (size_t i = 0; i < records_.size(); ++i)
            if (records_[i]->peer == peer) {
                give_up(i);  // the peer drew new keys: its earlier stream has ended
                break;
            }
    } else if (!make_room_for_unlisted()) {
        *cause = Reject::StreamLimit;
        return Admission::Refused;
    }
    records_.push_back(std::move(record));
    return Admission::Admitted;
}

bool Receiver::authenticate(StreamRecord &record, const OpenedPacket &packet, const uint8_t *datagram,
                            size_t length, int64_t *index, Reject *cause) {
    return authenticate_packet(record.keys, record.window, packet.header.sequence, datagram, length, index,
                               cause);
}

void Receiver::enable_sframe(const KeySchedule &keys, size_t kids) {
    dravik::MutexLock lock(mutex_);
    sframe_ = std::make_unique<SframeReceiver>(keys, kids);
    frame_plain_.assign(kMaxCiphertext, 0);
}

bool Receiver::accept(const uint8_t *datagram, size_t length, int peer, int64_t arrival_ns) {
    if (unkeyed_) return accept_unkeyed(datagram, length, peer, arrival_ns);
    OpenedPacket packet;
    Reject cause = Reject::TooShort;
    const bool parsed = parse_packet(datagram, length, is_known_payload_type, &packet, &cause);
    dravik::MutexLock lock(mutex_);
    StreamRecord *record = parsed ? find(packet.header.ssrc) : nullptr;
    if (parsed && !record) cause = Reject::UnknownStream;
    if (record && record->stream && record->stream->payload_type() != packet.header.payload_type) {
        record = nullptr;  // a stream keeps the codec it started with
        cause = Reject::UnknownPayloadType;
    }
    int64_t index = -1;
    if (!record || !authenticate(*record, packet, datagram, length, &index, &cause)) {
        count(peer, cause);
        return false;
    }
    const size_t plain = packet.ciphertext_bytes;
    if (!record->keys.crypt(index, packet.ciphertext, plain, plain_.data(), &scratch_)) {
        count(peer, Reject::DecryptRejected);
        return false;
    }
    const uint8_t *payload = plain_.data();
    size_t bytes = plain;
    if (sframe_ && !open_frame(record, peer, arrival_ns, &payload, &bytes)) return false;
    return put_authentic(*record, packet.header, index, payload, bytes, peer, arrival_ns);
}

// Opens the SFrame frame of `*length` bytes at `*payload` (then its
// plaintext); a stream keeps the KID it started with.
bool Receiver::open_frame(StreamRecord *record, int peer, int64_t arrival_ns, const uint8_t **payload,
                          size_t *length) {
    uint64_t kid = 0;
    size_t n = 0;
    Reject cause = Reject::SframeMalformed;
    if (!sframe_->open(*payload, *length, arrival_ns, frame_plain_.data(), &n, &kid, &cause)) {
        count(peer, cause);
        return false;
    }
    if (record && record->report.has_kid && record->report.kid != kid) {
        count(peer, Reject::SframeKidChanged);
        return false;
    }
    if (record) {
        record->report.has_kid = true;
        record->report.kid = kid;
    }
    last_kid_ = kid;
    *payload = frame_plain_.data();
    *length = n;
    return true;
}

bool Receiver::put_authentic(StreamRecord &record, const RtpHeader &header, int64_t index,
                             const uint8_t *payload, size_t length, int peer, int64_t arrival_ns) {
    // The sender's frame length is its payloads' (the step of its
    // timestamps); a stream whose sender changes it starts afresh.
    const int samples = payload_samples(header.payload_type, payload, length, rate_);
    if (record.stream && samples > 0 && static_cast<size_t>(samples) != record.stream->packet_samples())
        record.stream.reset();
    if (!record.stream) {
        auto made = std::make_unique<ReceiveStream>(record.report, header.payload_type, rate_,
                                                    samples > 0 ? samples : static_cast<int>(frame_.size()));
        if (!made->open(rate_)) {
            count(peer, Reject::DecodeFailed);
            return false;
        }
        record.stream = std::move(made);
    }
    record.count(index);
    record.window.accept(index);
    record.last_arrival_ns = arrival_ns;
    record.report.last_heard_ns = arrival_ns;
    record.rtcp.received(header, arrival_ns, rtp_clock(header.payload_type, rate_));
    record.stream->put(header, payload, length, arrival_ns);
    return true;
}

// Without a handshake: the protection verifies and decrypts the datagram
// (in a copy) before anything of it is believed.
bool Receiver::accept_unkeyed(const uint8_t *datagram, size_t length, int peer, int64_t arrival_ns) {
    RtpHeader header;
    size_t header_bytes = 0;
    Reject cause = Reject::TooShort;
    bool ok = length <= kMaxDatagram || (cause = Reject::TooLong, false);
    ok = ok && parse_rtp_header(datagram, length, &header, &header_bytes, &cause);
    ok = ok && (inbound_ || (cause = Reject::NoKey, false));
    size_t plain = length;
    if (ok) {
        memcpy(wire_.data(), datagram, length);
        ok = inbound_->unprotect_rtp(wire_.data(), &plain, &cause);
    }
    ok = ok && (plain > header_bytes || (cause = Reject::TooShort, false));
    dravik::MutexLock lock(mutex_);
    if (!ok) {
        count(peer, cause);
        return false;
    }
    return take_unkeyed(header, header_bytes, plain, peer, arrival_ns);
}

// A datagram the inbound protection passed, in wire_: the stream by its
// SSRC; without end-to-end protection a new one is admitted as a
// handshake's would be, with it only by its first frame that opens.
bool Receiver::take_unkeyed(RtpHeader header, size_t header_bytes, size_t length, int peer,
                            int64_t arrival_ns) {
    const uint8_t codec = codec_of_[header.payload_type];
    if (!codec) {
        count(peer, Reject::UnknownPayloadType);
        return false;
    }
    header.payload_type = codec;
    StreamRecord *record = find(header.ssrc);
    if (!record && !sframe_) {
        static const uint8_t kNoNonce[kNonceBytes] = {};
        Reject cause = Reject::StreamLimit;
        if (admit_locked(header.ssrc, kNoNonce, peer, arrival_ns, &cause) != Admission::Admitted) {
            count(peer, cause);
            return false;
        }
        record = find(header.ssrc);
    }
    if (record && record->stream && record->stream->payload_type() != codec) {
        count(peer, Reject::UnknownPayloadType);
        return false;
    }
    if (record && !record->window.fresh(record->window.estimate(header.sequence))) {
        count(peer, Reject::Replay);
        return false;
    }
    const uint8_t *payload = wire_.data() + header_bytes;
    size_t bytes = length - header_bytes;
    if (bytes >= kMaxCiphertext) {
        count(peer, Reject::TooLong);
        return false;
    }
    if (sframe_ && !open_frame(record, peer, arrival_ns, &payload, &bytes)) return false;
    if (!record) record = e2e_record(header.ssrc, peer, arrival_ns);
    const int64_t index = record->window.estimate(header.sequence);
    return put_authentic(*record, header, index, payload, bytes, peer, arrival_ns);
}

// A new stream under end-to-end protection without a handshake, named by
// the KID of its first frame; when `max_streams_` are held, the one silent
// longest gives up its record.
StreamRecord *Receiver::e2e_record(uint32_t ssrc, int peer, int64_t now_ns) {
    if (records_.size() >= max_streams_) {
        size_t oldest = 0;
        for (size_t i = 1; i < records_.size(); ++i)
            if (records_[i]->last_arrival_ns < records_[oldest]->last_arrival_ns) oldest = i;
        give_up(oldest);
    }
    auto record = std::make_unique<StreamRecord>();
    record->ssrc = ssrc;
    record->peer = peer;
    record->report.ssrc = ssrc;
    record->report.peer = peer;
    record->report.has_kid = true;
    record->report.kid = last_kid_;
    record->last_arrival_ns = now_ns;
    // Its report blocks and its sender's RTCP name it by its SSRC.
    record->rtcp.start(ssrc);
    records_.push_back(std::move(record));
    return records_.back().get();
}

void Receiver::set_own_stream(const OwnStream &own) {
    dravik::MutexLock lock(mutex_);
    own_ = own;
}

// The compound's first 8 bytes are in clear under every protection: its
// first packet's header and the sender's SSRC, which names the stream.
bool Receiver::accept_rtcp(const uint8_t *datagram, size_t length, int peer, int64_t arrival_ns) {
    dravik::MutexLock lock(mutex_);
    Reject cause = Reject::UnknownStream;
    StreamRecord *record = nullptr;
    if (length < kRtcpSenderBytes)
        cause = Reject::TooShort;
    else if (length > kMaxRtcpDatagram)
        cause = Reject::TooLong;
    else
        record = find(static_cast<uint32_t>(datagram[4]) << 24 | static_cast<uint32_t>(datagram[5]) << 16 |
                      static_cast<uint32_t>(datagram[6]) << 8 | datagram[7]);
    Protection *protection = record ? (keys_ ? record->rtcp_protection.get() : inbound_) : nullptr;
    if (record && !protection) cause = Reject::NoKey;
    if (protection) {
        memcpy(rtcp_plain_.data(), datagram, length);
        size_t plain = length;
        std::optional<Reject> refused;
        if (!protection->unprotect_rtcp(rtcp_plain_.data(), &plain, &cause)) refused = cause;
        if (!refused)
            refused = record->rtcp.take(rtcp_plain_.data(), plain, arrival_ns, own_, &record->report.rtcp);
        if (!refused) {
            record->report.last_heard_ns = arrival_ns;
            return true;
        }
        cause = *refused;
    }
    count(peer, cause);
    return false;
}

size_t Receiver::report_blocks(int64_t now_ns, RtcpReportBlock *out, size_t max, int *receiving) {
    dravik::MutexLock lock(mutex_);
    size_t n = 0;
    int active = 0;
    for (auto &r : records_) {
        if (!r->stream) continue;
        ++active;
        if (n < max && r->rtcp.block(now_ns, &out[n])) ++n;
    }
    if (receiving) *receiving = active;
    return n;
}

void Receiver::play(int64_t now_ns, const std::function<void(uint32_t, const int16_t *)> &sink) {
    dravik::MutexLock lock(mutex_);
    for (auto &r : records_)
        if (r->stream && now_ns - r->last_arrival_ns > idle_ns_) r->stream.reset();
    for (auto &r : records_) {
        if (!r->stream) continue;
        r->stream->pull(now_ns, frame_.data(), frame_.size());
        sink(r->ssrc, frame_.data());
    }
}

int64_t Receiver::take_least_wait_ns() {
    dravik::MutexLock lock(mutex_);
    int64_t least = -1;
    for (auto &r : records_) {
        if (!r->stream) continue;
        const int64_t wait = r->stream->take_least_wait_ns();
        if (wait >= 0 && (least < 0 || wait < least)) least = wait;
    }
    return least;
}

std::vector<StreamReport> Receiver::streams() const {
    dravik::MutexLock lock(mutex_);
    std::vector<StreamReport> out = retired_;
    for (const auto &r : records_) out.push_back(r->report);
    return out;
}

std::vector<RejectCounts> Receiver::rejected() const {
    dravik::MutexLock lock(mutex_);
    std::vector<RejectCounts> out = rejected_;
    auto add = [&out](const StreamReport &s) {
        const size_t row = s.peer < 0 ? 0 : static_cast<size_t>(s.peer) + 1;
        if (row >= out.size()) out.resize(row + 1, RejectCounts{});
        out[row][static_cast<size_t>(Reject::DecodeFailed)] += s.decode_failed;
    };
    for (const StreamReport &s : retired_) add(s);
    for (const auto &r : records_) add(r->report);
    return out;
}
