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
    ReceiveStream(uint32_t ssrc, uint8_t payload_type, int rate, int peer)
        : ssrc_(ssrc),
          payload_type_(payload_type),
          step_(timestamp_step(payload_type, rate)),
          clock_(rtp_clock(payload_type, rate)),
          step_ns_(static_cast<int64_t>(step_) * 1'000'000'000 / clock_),
          target_(clock_, step_),
          faded_(static_cast<size_t>(rate / 50)),
          fec_(kFecSlots) {
        report_.ssrc = ssrc;
        report_.peer = peer;
    }
    ~ReceiveStream() {
        if (jitter_) jitter_buffer_destroy(jitter_);
        if (cipher_) crypt_aes_destroy(cipher_);
    }

    bool open(const KeySchedule &keys, int rate) {
        cipher_ = keys.stream_cipher(ssrc_, false);
        jitter_ = jitter_buffer_init(static_cast<int>(step_));
        decoder_ = make_decoder(payload_type_, rate);
        if (!cipher_ || !jitter_ || !decoder_) return false;
        spx_int32_t concealment = static_cast<spx_int32_t>(step_);
        jitter_buffer_ctl(jitter_, JITTER_BUFFER_SET_CONCEALMENT_SIZE, &concealment);
        // Left to itself the buffer trades a late packet for very little
        // delay (a late packet is a lost frame); here a percent of late
        // packets is worth eight frames of delay.
        spx_int32_t late_cost = 8 * concealment;
        jitter_buffer_ctl(jitter_, JITTER_BUFFER_SET_LATE_COST, &late_cost);
        return true;
    }

    uint32_t ssrc() const { return ssrc_; }
    // The shortest wait of a played packet since the last call; -1: none played.
    int64_t take_least_wait_ns() {
        const int64_t least = least_wait_ns_ == kNoWait ? -1 : least_wait_ns_;
        least_wait_ns_ = kNoWait;
        return least;
    }
    uint8_t payload_type() const { return payload_type_; }
    int64_t last_arrival() const { return last_arrival_ns_; }
    const StreamReport &report() const { return report_; }

    bool put(const OpenedPacket &packet, int64_t arrival_ns, Reject *cause) {
        const RtpHeader &h = packet.header;
        const int64_t index = replay_.check(h.sequence);
        if (index < 0) {
            *cause = Reject::Replay;
            return false;
        }
        const int32_t length = crypt_aes_decrypt(cipher_, packet.ciphertext, plain_,
                                                 static_cast<int32_t>(packet.ciphertext_bytes));
        if (length <= 0) {
            *cause = Reject::DecryptRejected;
            return false;
        }
        replay_.accept(index);
        if (first_index_ < 0) first_index_ = index;
        ++report_.received;
        const int64_t expected = replay_.highest() - first_index_ + 1;
        const uint64_t lost_before = report_.lost;
        report_.lost = expected > static_cast<int64_t>(report_.received)
                           ? static_cast<uint64_t>(expected) - report_.received
                           : 0;
        if (report_.lost > lost_before) target_.lost(arrival_ns);
        update_jitter(h.timestamp, arrival_ns);
        target_.arrived(h.timestamp, arrival_ns);
        if (have_played_ && later(played_until_, h.timestamp)) ++report_.late;
        if (!have_newest_ || later(h.timestamp, newest_)) newest_ = h.timestamp;
        have_newest_ = true;
        last_arrival_ns_ = arrival_ns;
        if (h.has_stamp) {
            report_.last_stamp_ns = h.stamp_ns;
            report_.last_stamp_arrival_ns = arrival_ns;
        }

        JitterBufferPacket p{};
        p.data = reinterpret_cast<char *>(plain_);
        p.len = static_cast<spx_uint32_t>(length);
        p.timestamp = h.timestamp;
        p.span = step_;
        p.sequence = h.sequence;
        p.user_data = static_cast<spx_uint32_t>(arrival_ns / 1000);
        jitter_buffer_put(jitter_, &p);
        keep_for_fec(h.timestamp, plain_, static_cast<size_t>(length));
        return true;
    }

    // The next frame the jitter buffer gives, with the backlog above the
    // target shed after it.
    void pull(int64_t now_ns, int16_t *frame, size_t samples) {
        if (have_played_) target_.measure(now_ns, played_until_);
        follow_losses(now_ns);
        play_next(now_ns, frame, samples);
        const int over = std::min(target_.frames_over(), frames_ahead() - 1);
        if (over > 0 &&
            (over > 1 || release_fec_frame_ || quiet(frame, samples) || ++quiet_wait_ > kQuietWaitPulls))
            shed(over, frame, samples);
        finish_pull(now_ns);
    }

   private:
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
        const bool wanted = target_.wants_fec_frame(now_ns);
        if (wanted == target_.fec_frame() || !have_played_) return;
        target_.set_fec_frame(wanted);
        spx_int32_t margin = wanted ? static_cast<spx_int32_t>(step_) : 0;
        jitter_buffer_ctl(jitter_, JITTER_BUFFER_SET_MARGIN, &margin);
        release_fec_frame_ = !wanted;
    }

    // Frames from the one to play next to the newest that arrived.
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
        release_fec_frame_ = false;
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

    void play_next(int64_t now_ns, int16_t *frame, size_t samples) {
        JitterBufferPacket p{};
        p.data = reinterpret_cast<char *>(packet_);
        p.len = sizeof packet_;
        spx_int32_t offset = 0;
        const int got = jitter_buffer_get(jitter_, &p, static_cast<spx_int32_t>(step_), &offset);
        if (got == JITTER_BUFFER_OK) {
            if (have_played_ && later(p.timestamp, played_until_))
                report_.skipped += (p.timestamp - played_until_) / step_;
            if (decoder_->decode(packet_, p.len, frame)) {
                played(now_ns, p.user_data, frame, samples);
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
        // The playout trim keeps the FEC frame: it sees the wait beyond it.
        const int64_t beyond = static_cast<int64_t>(waited_us) * 1000 - (target_.fec_frame() ? step_ns_ : 0);
        if (waited_us < 10'000'000u) least_wait_ns_ = std::min(least_wait_ns_, std::max<int64_t>(0, beyond));
        double energy = 0;
        for (size_t i = 0; i < samples; ++i) energy += static_cast<double>(frame[i]) * frame[i];
        level_ += (energy / static_cast<double>(samples) - level_) / 16.0;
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

    const uint32_t ssrc_;
    const uint8_t payload_type_;
    const uint32_t step_;
    const int clock_;
    int64_t cipher_ = 0;
    JitterBuffer *jitter_ = nullptr;
    std::unique_ptr<VoiceDecoder> decoder_;
    ReplayWindow replay_;
    int64_t first_index_ = -1;
    StreamReport report_;
    int64_t last_arrival_ns_ = 0;
    bool have_newest_ = false;
    uint32_t newest_ = 0;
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
    double level_ = 0;  // mean square of the frames played lately
    int quiet_wait_ = 0;
    bool release_fec_frame_ = false;
    std::vector<int16_t> faded_;  // the frame faded in over a shed
    std::vector<FecSlot> fec_;
    uint8_t plain_[kMaxCiphertext];
    uint8_t packet_[kMaxCiphertext];
};

Receiver::Receiver(const KeySchedule &keys, int rate, size_t max_streams, int64_t idle_ns)
    : keys_(keys),
      rate_(rate),
      max_streams_(max_streams),
      idle_ns_(idle_ns),
      rejected_(1),
      frame_(static_cast<size_t>(rate / 50)) {
    tagger_ready_ = tagger_.start(keys);
}

Receiver::~Receiver() = default;

void Receiver::count(int peer, Reject cause) {
    const size_t row = peer < 0 ? 0 : static_cast<size_t>(peer) + 1;
    if (row >= rejected_.size()) {
        if (row > 1024) return;
        rejected_.resize(row + 1, RejectCounts{});
    }
    ++rejected_[row][static_cast<size_t>(cause)];
}

bool Receiver::accept(const uint8_t *datagram, size_t length, int peer, int64_t arrival_ns) {
    OpenedPacket packet;
    Reject cause = Reject::TooShort;
    const bool opened =
        tagger_ready_ && open_packet(tagger_, datagram, length, is_known_payload_type, &packet, &cause);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened) {
        count(peer, cause);
        return false;
    }
    ReceiveStream *stream = nullptr;
    for (auto &s : streams_)
        if (s->ssrc() == packet.header.ssrc) stream = s.get();
    if (stream && stream->payload_type() != packet.header.payload_type) {
        count(peer, Reject::UnknownPayloadType);  // a stream keeps the codec it started with
        return false;
    }
    if (!stream) {
        if (streams_.size() >= max_streams_) {
            count(peer, Reject::StreamLimit);
            return false;
        }
        auto made =
            std::make_unique<ReceiveStream>(packet.header.ssrc, packet.header.payload_type, rate_, peer);
        if (!made->open(keys_, rate_)) {
            count(peer, Reject::DecodeFailed);
            return false;
        }
        // Counted as a stream only once its first packet is good.
        Reject first_cause = Reject::Replay;
        if (!made->put(packet, arrival_ns, &first_cause)) {
            count(peer, first_cause);
            return false;
        }
        streams_.push_back(std::move(made));
        return true;
    }
    if (!stream->put(packet, arrival_ns, &cause)) {
        count(peer, cause);
        return false;
    }
    return true;
}

void Receiver::play(int64_t now_ns, const std::function<void(uint32_t, const int16_t *)> &sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                  [&](const std::unique_ptr<ReceiveStream> &s) {
                                      return now_ns - s->last_arrival() > idle_ns_;
                                  }),
                   streams_.end());
    for (auto &s : streams_) {
        s->pull(now_ns, frame_.data(), frame_.size());
        sink(s->ssrc(), frame_.data());
    }
}

int64_t Receiver::take_least_wait_ns() {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t least = -1;
    for (auto &s : streams_) {
        const int64_t wait = s->take_least_wait_ns();
        if (wait >= 0 && (least < 0 || wait < least)) least = wait;
    }
    return least;
}

std::vector<StreamReport> Receiver::streams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StreamReport> out;
    for (const auto &s : streams_) out.push_back(s->report());
    return out;
}

std::vector<RejectCounts> Receiver::rejected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RejectCounts> out = rejected_;
    for (const auto &s : streams_) {
        const size_t row = s->report().peer < 0 ? 0 : static_cast<size_t>(s->report().peer) + 1;
        if (row >= out.size()) out.resize(row + 1, RejectCounts{});
        out[row][static_cast<size_t>(Reject::DecodeFailed)] += s->report().decode_failed;
    }
    return out;
}
