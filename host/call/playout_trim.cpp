#include "call/playout_trim.h"

#include <math.h>

#include <algorithm>

namespace {

constexpr int64_t kGuardStepNs = 2'000'000;

int16_t mixed(int16_t from, int16_t to, size_t i, size_t count) {
    const float w = (static_cast<float>(i) + 0.5f) / static_cast<float>(count);
    return static_cast<int16_t>(lrintf((1.0f - w) * static_cast<float>(from) + w * static_cast<float>(to)));
}

}  // namespace

void splice_out(std::vector<int16_t> *samples, size_t at, size_t count) {
    std::vector<int16_t> &x = *samples;
    if (count == 0 || at + 2 * count > x.size()) return;
    for (size_t i = 0; i < count; ++i) x[at + i] = mixed(x[at + i], x[at + count + i], i, count);
    x.erase(x.begin() + static_cast<long>(at + count), x.begin() + static_cast<long>(at + 2 * count));
}

void splice_in(std::vector<int16_t> *samples, size_t at, size_t count) {
    std::vector<int16_t> &x = *samples;
    if (count == 0 || at + 2 * count > x.size()) return;
    x.insert(x.begin() + static_cast<long>(at + count), count, 0);
    // The original continuation now starts at at + 2 * count.
    for (size_t i = 0; i < count; ++i) x[at + count + i] = mixed(x[at + 2 * count + i], x[at + i], i, count);
}

PlayoutTrim::PlayoutTrim(const PlayoutTrimSettings &settings) : s_(settings), guard_ns_(settings.guard_ns) {}

void PlayoutTrim::expect_bursty_pulls() {
    rooms_trusted_ = false;
    guard_ns_ = std::min(s_.period_ns, s_.guard_ns + kGuardStepNs);
}

long PlayoutTrim::samples(int64_t ns) const { return static_cast<long>(ns * s_.rate / 1'000'000'000); }

long PlayoutTrim::frame(int64_t wait_ns, long room, bool late, bool steady) {
    if (wait_ns >= 0) {
        least_ = least_ < 0 ? wait_ns : std::min(least_, wait_ns);
        least_room_ = least_room_ < 0 ? room : std::min(least_room_, room);
        ++played_;
        if (wait_ns >= guard_ns_ + s_.period_ns)
            loose_room_ = std::max(loose_room_, room);
        else
            tight_room_ = tight_room_ < 0 ? room : std::min(tight_room_, room);
    }
    late_ = late_ || late;
    steady_ = steady_ && steady;
    if (++frames_ < s_.window_frames) return 0;
    learn_from_last_window();
    const long move = decide();
    cut_before_ = move < 0;
    room_cut_ = move < 0 && -move > samples(least_ - guard_ns_);
    frames_ = played_ = 0;
    least_ = tight_room_ = loose_room_ = least_room_ = -1;
    late_ = false;
    steady_ = true;
    if (move < 0) cut_ -= move;
    if (move > 0) added_ += move;
    return move;
}

// A cut that leaned on the rooms and was followed by a packet late, or
// within the guard, shows that the device does not take its periods as the
// rooms assume (a sound server that pulls in bursts): from then on a cut
// leaves the guard to the latest packet. Any other packet late shows that
// the waits spread more from one window to the next than the guard allows
// (the pulls' bursts, the clocks of the two ends drifting apart): the guard
// grows, up to a period, and with it the wait below which delay is added.
void PlayoutTrim::learn_from_last_window() {
    if (played_ * 2 < s_.window_frames) return;
    if (cut_before_ && room_cut_ && (late_ || least_ < guard_ns_))
        rooms_trusted_ = false;
    else if (late_)
        guard_ns_ = std::min(s_.period_ns, guard_ns_ + kGuardStepNs);
}

// Adds when the latest packet nearly missed its frame; otherwise cuts as
// far as no frame comes closer to being late than the guard: by the rooms
// while they hold, else by the least wait above the guard.
long PlayoutTrim::decide() const {
    if (played_ * 2 < s_.window_frames) return 0;  // too few packets to tell
    if (least_ < guard_ns_ - (s_.guard_ns - s_.add_below_ns))
        return samples(std::min(guard_ns_ - least_, s_.max_add_ns));
    if (late_) return 0;
    const long most = samples(s_.max_cut_ns);
    long cut = 0;
    if (least_ >= guard_ns_ + s_.period_ns)
        cut = most;
    else if (!rooms_trusted_)
        cut = std::min(most, samples(least_ - guard_ns_));
    else if (steady_ && loose_room_ >= 0)
        cut = std::min({most, loose_room_ + 1, tight_room_ - s_.room_margin});
    else
        cut = std::min(most, least_room_ - s_.room_margin);
    return cut > 0 ? -cut : 0;
}
