// The device providers as the contract test sees them: each target brings a
// provider up with devices of known names (declared simulated devices, a rig
// of ALSA plugins, null sinks on a private sound server), says which devices
// the cases use, runs streams (the simulated one in virtual time, by
// stepping its manual clock; the others in real time, waiting for
// conditions), and unplugs and plugs back a device where it can. A target
// that cannot run here says why, and its cases are skipped with that reason.
#ifndef DRAVIK_TESTS_PROVIDER_TARGETS_H
#define DRAVIK_TESTS_PROVIDER_TARGETS_H

#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dravikplatform/platform.h"
#include "dravikplatform/simulation.h"
#include "platform_stream.h"
#include "sound_server.h"
#include "sound_support.h"

#if defined(__SANITIZE_THREAD__)
#define DRAVIK_CONTRACT_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DRAVIK_CONTRACT_UNDER_TSAN 1
#endif
#endif
#ifndef DRAVIK_CONTRACT_UNDER_TSAN
#define DRAVIK_CONTRACT_UNDER_TSAN 0
#endif

namespace sound_test {

// Where a capture device's audio comes from, when a case can know it.
enum class KnownCapture {
    None,      // nothing known (a sound card's microphone)
    Sequence,  // the device itself captures the counting sequence from its start
    Loopback,  // it hears what the playback device plays
};

// A device the cases use: its UID, and the name the enumeration must give it
// ("" when the provider names it and only a name is required).
struct NamedDevice {
    std::string uid;
    std::string name;
};

class ProviderTarget {
   public:
    using Streams = std::vector<const PlatformStream *>;

    virtual ~ProviderTarget() = default;

    // Brings the provider and its devices up; "" or why it cannot run here.
    virtual std::string setUp() = 0;
    virtual void tearDown() {}
    // The name dravik_provider_stats gives the provider.
    virtual const char *provider() const = 0;
    // Whether every callback moves exactly one period (a sound server's
    // fragments need not line up with periods).
    virtual bool wholePeriods() const = 0;
    // The lowest rate the provider runs. The unit takes 1000 Hz and up, but
    // ALSA's plug layer converts rates from 4000 Hz only.
    virtual double lowestRate() const { return 1000; }
    // "" when the removable devices can be taken away, else why not.
    virtual std::string whyNoUnplug() const { return ""; }
    // Takes the removable devices away as a user or a failing server would;
    // plugBack brings them back.
    virtual bool unplug() { return false; }
    virtual bool plugBack() { return false; }
    // Whether unplugging leaves the provider's other devices running.
    virtual bool unplugSparesOthers() const { return true; }

    // Runs the started `streams` until `done` holds; false when it did not
    // within a generous bound (real time: 30 s).
    virtual bool runUntil(const std::function<bool()> &done, const Streams &streams) {
        (void)streams;
        return wait_for(done, 30);
    }
    // Lets `periods` periods of time pass for `streams` (stopped ones included).
    virtual void idle(const Streams &streams, int periods) {
        (void)streams;
        std::this_thread::sleep_for(std::chrono::milliseconds(12 * periods));
    }

    NamedDevice capture, playback;  // the main devices of the cases
    KnownCapture known = KnownCapture::None;
    NamedDevice playbackOnly;      // a device without capture; uid "" when there is none
    NamedDevice removableCapture;  // unplugged by unplug(); uid "" when none
    NamedDevice removablePlayback;
};

// Declared devices on the manual clock: every case runs in virtual time,
// one period of each stream per step, in the order the streams are given.
class SimulatedTarget final : public ProviderTarget {
   public:
    static constexpr PlatDeviceId kMic = 31, kSpeaker = 32, kHeadset = 33;

    SimulatedTarget() {
        capture = {"contract-mic", "Contract mic"};
        playback = {"contract-speaker", "Contract speaker"};
        known = KnownCapture::Loopback;
        playbackOnly = playback;
        removableCapture = removablePlayback = {"contract-headset", "Contract headset"};
    }
    std::string setUp() override {
        unsetenv("DRAVIK_AUDIO_PROVIDER");
        if (dravik_sim_reset() != PLAT_OK) return "a simulated stream was left running";
        dravik_sim_set_clock(DRAVIK_SIM_CLOCK_MANUAL, 1);
        if (dravik_sim_add_device("Contract mic", "contract-mic", kMic, 1, 0) != PLAT_OK ||
            dravik_sim_add_device("Contract speaker", "contract-speaker", kSpeaker, 0, 2) != PLAT_OK ||
            !plugBack() || dravik_sim_feed_loopback(kMic, kSpeaker) != PLAT_OK)
            return "the simulated devices could not be declared";
        return "";
    }
    void tearDown() override { dravik_sim_reset(); }
    const char *provider() const override { return "simulated"; }
    bool wholePeriods() const override { return true; }
    bool unplug() override { return dravik_sim_remove_device(kHeadset) == PLAT_OK; }
    bool plugBack() override {
        return dravik_sim_add_device("Contract headset", "contract-headset", kHeadset, 1, 1) == PLAT_OK;
    }

    // At most a million steps: minutes of audio, a few seconds of arithmetic.
    bool runUntil(const std::function<bool()> &done, const Streams &streams) override {
        for (int step = 0; step < 1000000; ++step) {
            if (done()) return true;
            stepAll(streams);
        }
        return done();
    }
    void idle(const Streams &streams, int periods) override {
        for (int i = 0; i < periods; ++i) stepAll(streams);
    }

   private:
    static void stepAll(const Streams &streams) {
        for (const PlatformStream *s : streams) {
            uint32_t frames = 0, size = sizeof frames;
            if (plat_device_get_property(s->device(), 0, s->isInput(), PLAT_DEVICE_PROPERTY_BUFFER_FRAME_SIZE,
                                         &size, &frames) != PLAT_OK)
                frames = 512;  // an unplugged device: its stream refuses the step
            dravik_sim_step(s->device(), s->isInput(), frames);
        }
    }
};

// Writes `count` samples of the counting sequence (index modulo 2^16) as raw PCM16.
inline bool write_sequence_file(const std::string &path, size_t count) {
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(i);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(samples.data()), static_cast<std::streamsize>(count * 2));
    return static_cast<bool>(out);
}

// ALSA on a rig of its own plugins, with nothing else of the machine's
// configuration: a `file` PCM over `null` whose input file holds the
// counting sequence, and a `null` PCM that discards.
class AlsaRigTarget final : public ProviderTarget {
   public:
    AlsaRigTarget() {
        capture = {"contract_capture", "Contract capture"};
        playback = {"contract_sink", "Contract sink"};
        known = KnownCapture::Sequence;
    }
    std::string setUp() override {
        char pattern[] = "/tmp/dravik-contract-XXXXXX";
        if (!mkdtemp(pattern)) return "no temporary directory";
        dir_ = pattern;
        if (!write_sequence_file(dir_ + "/in.raw", 20 * 48000)) return "cannot write the capture file";
        std::ofstream(dir_ + "/asound.conf")
            << "pcm.contract_capture {\n  type file\n  slave.pcm { type null }\n  file \"/dev/null\"\n"
               "  infile \""
            << dir_
            << "/in.raw\"\n  format \"raw\"\n  hint { show on description \"Contract capture\" }\n}\n"
               "pcm.contract_sink {\n  type null\n  hint { show on description \"Contract sink\" }\n}\n";
        setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
        setenv("DRAVIK_AUDIO_PROVIDER", "alsa", 1);
        return "";
    }
    void tearDown() override {
        unsetenv("ALSA_CONFIG_PATH");
        unsetenv("DRAVIK_AUDIO_PROVIDER");
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    const char *provider() const override { return "alsa"; }
    bool wholePeriods() const override { return true; }
    std::string whyNoUnplug() const override {
        return "ALSA's null and file plugins cannot be unplugged (ALSA on a sound server can)";
    }

   private:
    std::string dir_;
};

// The sound server's devices on a private server with two null sinks:
// `dravik_a` (and its monitor, which hears it) for the cases, `dravik_b`
// to unload.
class SoundServerTarget final : public ProviderTarget {
   public:
    explicit SoundServerTarget(ServerKind kind) : server_(kind) {
        capture = {"dravik_a.monitor", "Monitor of Dravik A"};
        playback = {"dravik_a", "Dravik A"};
        known = KnownCapture::Loopback;
        playbackOnly = playback;
        removableCapture = {"dravik_b.monitor", "Monitor of Dravik B"};
        removablePlayback = {"dravik_b", "Dravik B"};
    }
    std::string setUp() override {
        if (std::string why = server_.start(); !why.empty()) return why;
        if (server_.loadNullSink("dravik_a", "Dravik A") < 0 || !plugBack())
            return "the server refused a null sink";
        setenv("DRAVIK_AUDIO_PROVIDER", "pulse", 1);
        return "";
    }
    void tearDown() override {
        unsetenv("DRAVIK_AUDIO_PROVIDER");
        server_.stop();
    }
    const char *provider() const override { return "pulse"; }
    bool wholePeriods() const override { return false; }
    bool unplug() override { return server_.unloadModule(moduleB_); }
    bool plugBack() override { return (moduleB_ = server_.loadNullSink("dravik_b", "Dravik B")) >= 0; }

   private:
    SoundServer server_;
    int moduleB_ = -1;
};

// ALSA's `pulse` PCM on a private PulseAudio server whose default sink is a
// null sink and whose default source is its monitor. Unplugging kills the
// server, which takes every device of the PCM with it.
class AlsaOnServerTarget final : public ProviderTarget {
   public:
    AlsaOnServerTarget() {
        capture = playback = {"pulse", ""};
        known = KnownCapture::Loopback;
        removableCapture = removablePlayback = capture;
    }
    std::string setUp() override {
        if (DRAVIK_CONTRACT_UNDER_TSAN)
            return "the sound server's client library is not built for ThreadSanitizer";
        if (std::string why = server_.start(); !why.empty()) return why;
        if (!plugBack()) return "the server refused a null sink";
        unsetenv("ALSA_CONFIG_PATH");
        setenv("DRAVIK_AUDIO_PROVIDER", "alsa", 1);
        if (device_with_uid("pulse") == 0) return "ALSA's pulse PCM is not installed";
        return "";
    }
    void tearDown() override {
        unsetenv("DRAVIK_AUDIO_PROVIDER");
        server_.stop();
    }
    const char *provider() const override { return "alsa"; }
    bool wholePeriods() const override { return true; }
    double lowestRate() const override { return 4000; }
    bool unplugSparesOthers() const override { return false; }
    bool unplug() override {
        server_.stop();
        return true;
    }
    bool plugBack() override {
        if (!server_.pactl("info") && !server_.start().empty()) return false;
        return server_.loadNullSink("dravik_null", "Dravik null") >= 0 &&
               server_.pactl("set-default-sink dravik_null") &&
               server_.pactl("set-default-source dravik_null.monitor");
    }

   private:
    SoundServer server_{ServerKind::PulseAudio};
};

// The machine's first sound card through ALSA's `plughw` PCMs, where it has one.
class AlsaSoundCardTarget final : public ProviderTarget {
   public:
    std::string setUp() override {
        unsetenv("ALSA_CONFIG_PATH");
        setenv("DRAVIK_AUDIO_PROVIDER", "alsa", 1);
        capture.uid = first_card_pcm(true);
        playback.uid = first_card_pcm(false);
        if (capture.uid.empty() || playback.uid.empty())
            return "no ALSA sound card with capture and playback on this machine";
        return "";
    }
    void tearDown() override { unsetenv("DRAVIK_AUDIO_PROVIDER"); }
    const char *provider() const override { return "alsa"; }
    bool wholePeriods() const override { return true; }
    double lowestRate() const override { return 4000; }
    std::string whyNoUnplug() const override { return "a sound card cannot be unplugged by a test"; }

   private:
    // The UID of the first `plughw` PCM that opens in the direction, or "".
    static std::string first_card_pcm(bool isInput) {
        for (PlatDeviceId id : device_ids()) {
            const std::string text = text_property(id, PLAT_DEVICE_PROPERTY_UID);
            uint32_t config = 0;
            if (text.rfind("plughw:", 0) == 0 &&
                plat_device_get_property_info(id, 0, isInput, PLAT_DEVICE_PROPERTY_STREAM_CONFIGURATION,
                                              &config, nullptr) == PLAT_OK &&
                config > offsetof(PlatBufferList, mBuffers))
                return text;
        }
        return "";
    }
};

enum class TargetKind { Simulated, AlsaRig, AlsaOnPulseAudio, AlsaSoundCard, PulseAudio, PipeWire };

inline const char *target_name(TargetKind kind) {
    switch (kind) {
        case TargetKind::Simulated: return "Simulated";
        case TargetKind::AlsaRig: return "AlsaRig";
        case TargetKind::AlsaOnPulseAudio: return "AlsaOnPulseAudio";
        case TargetKind::AlsaSoundCard: return "AlsaSoundCard";
        case TargetKind::PulseAudio: return "PulseAudio";
        case TargetKind::PipeWire: return "PipeWire";
    }
    return "unknown";
}

inline std::unique_ptr<ProviderTarget> make_target(TargetKind kind) {
    switch (kind) {
        case TargetKind::Simulated: return std::make_unique<SimulatedTarget>();
        case TargetKind::AlsaRig: return std::make_unique<AlsaRigTarget>();
        case TargetKind::AlsaOnPulseAudio: return std::make_unique<AlsaOnServerTarget>();
        case TargetKind::AlsaSoundCard: return std::make_unique<AlsaSoundCardTarget>();
        case TargetKind::PulseAudio: return std::make_unique<SoundServerTarget>(ServerKind::PulseAudio);
        case TargetKind::PipeWire: return std::make_unique<SoundServerTarget>(ServerKind::PipeWire);
    }
    return nullptr;
}

}  // namespace sound_test

#endif
