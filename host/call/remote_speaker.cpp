#include "call/remote_speaker.h"

#include <algorithm>

bool FileSpeaker::open(const std::string &path, int rate, const RateSettings &resampler, std::string *error) {
    if (!reader_.open(path, nullptr, error) || !converter_.open(reader_.rate(), rate, resampler, error))
        return false;
    block_.assign(static_cast<size_t>(std::max(1, reader_.rate() / 50)), 0);
    return true;
}

// Converts more of the file until `wanted` samples are pending.
bool FileSpeaker::refill(int wanted) {
    if (next_ > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(next_));
        next_ = 0;
    }
    bool rewound = false;
    while (!ended_ && pending_.size() < static_cast<size_t>(wanted)) {
        const int n = reader_.read(block_.data(), static_cast<int>(block_.size()));
        if (n > 0) {
            converter_.run(block_.data(), n, &pending_);
            rewound = false;
            continue;
        }
        // At the end: start again, unless the file gave nothing since the last start.
        ended_ = rewound || !reader_.rewind();
        rewound = true;
    }
    return pending_.size() >= static_cast<size_t>(wanted);
}

void FileSpeaker::render(int16_t *out, int count) {
    if (pending_.size() - next_ < static_cast<size_t>(count)) refill(count);
    const size_t have = std::min(pending_.size() - next_, static_cast<size_t>(count));
    std::copy_n(pending_.begin() + static_cast<long>(next_), have, out);
    std::fill(out + have, out + count, 0);
    next_ += have;
}
