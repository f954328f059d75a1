#include "call/device_outage.h"

#include <math.h>

#include <algorithm>

namespace {

constexpr int64_t kFirstWaitNs = 50'000'000;
constexpr int64_t kLongestWaitNs = 500'000'000;

double seconds_of(int64_t ns) { return static_cast<double>(ns) * 1e-9; }

// `pattern` holds one %f-like conversion, for `value`.
std::string format(const char *pattern, double value) {
    char text[80];
    snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

DeviceOutage::DeviceOutage(double window_seconds, int frames_per_second)
    : window_ns_(static_cast<int64_t>(llround(std::max(window_seconds, 0.0) * 1e9))),
      frames_per_second_(frames_per_second) {}

std::string DeviceOutage::begin(int64_t now_ns, double call_seconds, bool server, const std::string &cause) {
    active_ = true;
    opening_ = false;
    server_ = server;
    began_ns_ = now_ns;
    began_seconds_ = call_seconds;
    cause_ = cause;
    last_failure_.clear();
    attempts_ = 0;
    ++outages_;
    wait_ns_ = kFirstWaitNs;
    next_attempt_ns_ = window_ns_ > 0 ? now_ns + std::min(kFirstWaitNs, window_ns_) : kNever;
    const std::string what = std::string(server ? "sound server lost: " : "sound devices lost: ") + cause;
    if (window_ns_ == 0) return what;
    return what + format("; reopening the devices for up to %.1f s", seconds_of(window_ns_));
}

void DeviceOutage::attempt_failed(int64_t now_ns, const std::string &why) {
    ++attempts_;
    opening_ = false;
    last_failure_ = why;
    const int64_t deadline = began_ns_ + window_ns_;
    if (now_ns >= deadline) {
        next_attempt_ns_ = kNever;
        return;
    }
    wait_ns_ = std::min(2 * wait_ns_, kLongestWaitNs);
    next_attempt_ns_ = std::min(now_ns + wait_ns_, deadline);
}

std::string DeviceOutage::ended(int64_t now_ns) {
    ++attempts_;
    ++reopened_;
    active_ = opening_ = false;
    next_attempt_ns_ = kNever;
    return std::string(server_ ? "sound server back" : "sound devices back") +
           format(" after %.2f s: devices reopened", seconds_of(now_ns - began_ns_)) +
           (attempts_ > 1 ? " at attempt " + std::to_string(attempts_) : std::string());
}

std::string DeviceOutage::ending(OutageEnd end) const {
    std::string text = std::string(server_ ? "sound server lost" : "sound devices lost") +
                       format(" at %.2f s (", began_seconds_) + cause_ + ") and ";
    if (end == OutageEnd::kTimeUp)
        text += "not back when the call's time was up";
    else if (end == OutageEnd::kInterrupted)
        text += "not back when the call was interrupted";
    else if (window_ns_ == 0)
        text += "not reopened (reconnection off)";
    else
        text += format("not back within %.1f s", seconds_of(window_ns_));
    if (!last_failure_.empty()) text += " (last attempt: " + last_failure_ + ")";
    return text;
}

void DeviceOutage::report(FILE *to) const {
    if (outages_ == 0) return;
    fprintf(to, "device outages: %d, %ld frames (%.2f s) without devices, sent as silence; reopened %d\n",
            outages_, frames_, static_cast<double>(frames_) / frames_per_second_, reopened_);
}
