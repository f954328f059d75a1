// ALSA PCM streams for the ALSA provider.
//
// Each running stream has one I/O thread. The PCM is opened non-blocking and
// the thread waits on it with a short timeout, so that a stop request is
// seen within one wait even on a device that has stalled. Each period starts
// no earlier than its deadline on the stream's clock (PeriodPacer), so a PCM
// that never blocks does not make the thread spin. The thread takes no lock
// of its own; whatever the period callback does is up to the caller.

#include "providers/alsa/alsa_pcm.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "providers/io_thread.h"
#include "providers/period_pacer.h"

namespace dravik::alsa {
namespace {

constexpr int kWaitMilliseconds = 20;
constexpr unsigned kMaxReportedChannels = 8;
// Two periods per buffer where the device takes them; four where it does not.
constexpr uint32_t kPeriodsPerBuffer[] = {2, 4};
// A PCM that says it is ready but moves nothing is retried after this pause.
constexpr long kRetryNanoseconds = 1000000;

snd_pcm_t *as_pcm(void *pcm) { return static_cast<snd_pcm_t *>(pcm); }

// ALSA prints configuration noise (cards that do not exist, plugins that are
// not installed) through this handler; the provider reports through statuses.
void quiet_errors(const char *, int, const char *, int, const char *, ...) {}

void silence_alsa() {
    static const bool silenced = [] {
        snd_lib_error_set_handler(quiet_errors);
        return true;
    }();
    (void)silenced;
}

// The JACK plugin prints to stderr from inside its open call when no JACK
// server runs, so its PCM is probed only when a server's directory exists.
bool jack_server_present() {
    return access(("/dev/shm/jack-" + std::to_string(getuid())).c_str(), F_OK) == 0;
}

std::string first_line(const char *text) {
    std::string s = text ? text : "";
    const size_t end = s.find('\n');
    return end == std::string::npos ? s : s.substr(0, end);
}

// The shortest buffer of kPeriodsPerBuffer the device takes exactly, or else
// the size nearest the longest.
int set_buffer_size(snd_pcm_t *pcm, snd_pcm_hw_params_t *hw, snd_pcm_uframes_t period,
                    snd_pcm_uframes_t *buffer) {
    snd_pcm_hw_params_t *trial;
    snd_pcm_hw_params_alloca(&trial);
    for (uint32_t periods : kPeriodsPerBuffer) {
        snd_pcm_hw_params_copy(trial, hw);
        if (snd_pcm_hw_params_set_buffer_size(pcm, trial, period * periods) == 0) {
            snd_pcm_hw_params_copy(hw, trial);
            *buffer = period * periods;
            return 0;
        }
    }
    *buffer = period * kPeriodsPerBuffer[1];
    return snd_pcm_hw_params_set_buffer_size_near(pcm, hw, buffer);
}

// Plays interleaved S16 at the asked rate with periods of `period_frames`.
int configure(snd_pcm_t *pcm, bool capture, unsigned rate, unsigned channels, uint32_t period_frames) {
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    int err;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) return err;
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return err;
    if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16)) < 0) return err;
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0) return err;
    if ((err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1)) < 0) return err;
    if ((err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0) return err;
    snd_pcm_uframes_t period = period_frames;
    int dir = 0;
    if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir)) < 0) return err;
    snd_pcm_uframes_t buffer = 0;
    if ((err = set_buffer_size(pcm, hw, period, &buffer)) < 0) return err;
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return err;

    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0) return err;
    // Playback starts once two periods are queued, so the first callbacks
    // build a cushion before the device begins to drain.
    const snd_pcm_uframes_t start = capture ? 1 : std::min<snd_pcm_uframes_t>(buffer, 2 * period);
    if ((err = snd_pcm_sw_params_set_start_threshold(pcm, sw, start)) < 0) return err;
    if ((err = snd_pcm_sw_params_set_avail_min(pcm, sw, period_frames)) < 0) return err;
    return snd_pcm_sw_params(pcm, sw);
}

// Opens the PCM behind ALSA's plug layer, which converts rate, format and
// channels to what the device takes. A configuration without the `plug`
// definition (or a name it cannot wrap) gets the PCM itself.
int open_through_plug(snd_pcm_t **pcm, const std::string &name, bool capture) {
    const snd_pcm_stream_t stream = capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    if (name.find('\'') == std::string::npos &&
        snd_pcm_open(pcm, ("plug:'" + name + "'").c_str(), stream, SND_PCM_NONBLOCK) == 0)
        return 0;
    return snd_pcm_open(pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
}

}  // namespace

std::vector<PcmHint> list_pcm_hints() {
    silence_alsa();
    std::vector<PcmHint> hints;
    void **raw = nullptr;
    if (snd_device_name_hint(-1, "pcm", &raw) < 0 || !raw) return hints;
    for (void **h = raw; *h; ++h) {
        char *name = snd_device_name_get_hint(*h, "NAME");
        char *description = snd_device_name_get_hint(*h, "DESC");
        char *ioid = snd_device_name_get_hint(*h, "IOID");
        if (name && (strcmp(name, "jack") != 0 || jack_server_present())) {
            PcmHint hint{name, first_line(description), !ioid || !strcmp(ioid, "Input"),
                         !ioid || !strcmp(ioid, "Output")};
            if (hint.description.empty()) hint.description = hint.name;
            hints.push_back(hint);
        }
        free(name);
        free(description);
        free(ioid);
    }
    snd_device_name_free_hint(raw);
    const bool has_default =
        std::any_of(hints.begin(), hints.end(), [](const PcmHint &h) { return h.name == "default"; });
    if (!has_default)
        hints.insert(hints.begin(), PcmHint{"default", "Default ALSA device", true, true});
    else
        std::stable_partition(hints.begin(), hints.end(),
                              [](const PcmHint &h) { return h.name == "default"; });
    return hints;
}

unsigned probe_channels(const std::string &name, bool capture) {
    silence_alsa();
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, name.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                     SND_PCM_NONBLOCK) < 0)
        return 0;
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned channels = 0;
    if (snd_pcm_hw_params_any(pcm, hw) >= 0 && snd_pcm_hw_params_get_channels_max(hw, &channels) < 0)
        channels = 0;
    snd_pcm_close(pcm);
    return std::min(channels, kMaxReportedChannels);
}

int PcmStream::start(const std::string &name, bool capture, unsigned rate, unsigned channels,
                     uint32_t period_frames, PeriodCallback period, void *context,
                     platform::StreamCounters &counters) {
    stop();
    silence_alsa();
    if (!period || channels == 0 || rate == 0 || period_frames == 0) return -EINVAL;
    snd_pcm_t *pcm = nullptr;
    int err = open_through_plug(&pcm, name, capture);
    if (err < 0) return err;
    if ((err = configure(pcm, capture, rate, channels, period_frames)) < 0) {
        snd_pcm_close(pcm);
        return err;
    }
    pcm_ = pcm;
    capture_ = capture;
    rate_ = rate;
    channels_ = channels;
    period_frames_ = period_frames;
    period_ = period;
    context_ = context;
    counters_ = &counters;
    buffer_.assign(static_cast<size_t>(period_frames) * channels, 0);
    stopping_ = false;
    failed_ = false;
    if (capture) snd_pcm_start(pcm);
    try {
        thread_ = std::thread(&PcmStream::run, this);
    } catch (...) {
        snd_pcm_close(pcm);
        pcm_ = nullptr;
        return -EAGAIN;
    }
    return 0;
}

void PcmStream::stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        thread_.join();
    }
    if (pcm_) {
        snd_pcm_drop(as_pcm(pcm_));
        snd_pcm_close(as_pcm(pcm_));
        pcm_ = nullptr;
    }
}

bool PcmStream::recover(int error) {
    if (error == -EPIPE || error == -ESTRPIPE) {
        counters_->xrun(capture_);
        if (snd_pcm_recover(as_pcm(pcm_), error, 1) < 0) return false;
        if (capture_) snd_pcm_start(as_pcm(pcm_));
        return true;
    }
    return error == -EAGAIN || error == -EINTR;
}

void PcmStream::idle() const {
    const timespec pause{0, kRetryNanoseconds};
    nanosleep(&pause, nullptr);
}

void PcmStream::run() {
    platform::raise_io_priority();
    snd_pcm_t *pcm = as_pcm(pcm_);
    platform::PeriodPacer pacer(period_frames_, rate_);
    pacer.start();
    // A period moves in pieces when the device hands over less at a time.
    uint32_t done = 0;
    bool have_period = false;
    while (!stopping_) {
        if (done == 0 && !have_period) {
            pacer.waitUntilDue();
            if (stopping_) break;
            if (!capture_) {
                period_(context_, buffer_.data(), period_frames_);
                counters_->delivered(false, period_frames_);  // filled, though a stop may cut its write
            }
            have_period = true;
        }
        // Some plugins (sound-server PCMs) do not always wake the wait when
        // they are ready, so the transfer is tried after a timeout as well;
        // non-blocking, it then moves what there is or reports -EAGAIN.
        const int ready = snd_pcm_wait(pcm, kWaitMilliseconds);
        if (ready < 0) {
            if (!recover(ready)) break;
            continue;
        }
        int16_t *at = buffer_.data() + static_cast<size_t>(done) * channels_;
        const snd_pcm_sframes_t moved = capture_ ? snd_pcm_readi(pcm, at, period_frames_ - done)
                                                 : snd_pcm_writei(pcm, at, period_frames_ - done);
        if (moved <= 0) {
            if (moved < 0 && !recover(static_cast<int>(moved))) break;
            if (ready > 0 && (moved == 0 || moved == -EAGAIN)) idle();
            continue;
        }
        done += static_cast<uint32_t>(moved);
        if (done < period_frames_) continue;
        if (capture_) {
            period_(context_, buffer_.data(), period_frames_);
            counters_->delivered(true, period_frames_);
        }
        pacer.periodDone();
        done = 0;
        have_period = false;
    }
    if (!stopping_) {
        failed_ = true;
        counters_->failed();
    }
}

}  // namespace dravik::alsa
