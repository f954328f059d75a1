// dravik loopback: a tone captured from the simulated microphone is carried
// by the host, 20 ms at a time, from sound_inputData to sound_outputData, and
// what the simulated speakers received is compared with the tone.
#include <math.h>
#include <stdio.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/commands.h"
#include "dravikmacaudio.h"
#include "dravikplatform/simulation.h"
#include "io/devices.h"

namespace {

constexpr uint32_t kRate = 16000;
constexpr int32_t kFrame = kRate / 50;
constexpr double kToneHz = 440.0;

std::vector<int16_t> make_tone(size_t count) {
    std::vector<int16_t> tone(count);
    for (size_t i = 0; i < count; ++i)
        tone[i] =
            static_cast<int16_t>(lrint(12000.0 * cos(2.0 * M_PI * kToneHz * static_cast<double>(i) / kRate)));
    return tone;
}

bool open_streams() {
    return sound_initRecord(kSimCaptureUid) && sound_setupRecordDevice(kRate, 16, 1) &&
           sound_initPlayback(kSimPlaybackUid) && sound_setupPlaybackDevice(kRate, 16, 1) && sound_record();
}

// Moves captured audio to playback until `frames` samples have passed.
// Playback starts once two device periods are queued, so that it seldom
// runs dry.
long carry(long frames, bool &playing) {
    std::vector<int16_t> frame(kFrame);
    long moved = 0;
    while (moved < frames) {
        if (!playing && (sound_getPlayBufferlen() >= 2 * FRAMESIZE || moved + kFrame > frames)) {
            if (!sound_play()) return moved;
            playing = true;
        }
        if (sound_getRecordBufferlen() < kFrame) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        sound_inputData(frame.data(), kFrame);
        sound_outputData(frame.data(), kFrame);
        moved += kFrame;
    }
    if (!playing) playing = sound_play() != 0;
    return moved;
}

void wait_for_playback_to_drain() {
    for (int i = 0; i < 500 && sound_getPlayBufferlen() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

struct LoopbackSettings {
    double seconds = 1.0;
    double speed = 1.0;
};

int run_loopback(const CLI::App &command, const LoopbackSettings &s) {
    const double seconds = s.seconds, speed = s.speed;
    if (!declare_simulated_devices()) return command_failure(command, "cannot declare the simulated devices");
    const long total = static_cast<long>(seconds * kRate) / kFrame * kFrame;
    const std::vector<int16_t> tone = make_tone(static_cast<size_t>(total));
    dravik_sim_feed_signal(kSimCaptureId, tone.data(), tone.size(), 0);
    dravik_sim_set_clock(DRAVIK_SIM_CLOCK_THREAD, static_cast<uint32_t>(speed));

    sound_init();
    sound_enumerateDevices();
    if (!open_streams()) {
        sound_cleanup();
        return command_failure(command, "could not open the simulated devices");
    }
    bool playing = false;
    const long moved = carry(total, playing);
    if (playing) wait_for_playback_to_drain();
    sound_exitRecord();
    sound_exitPlayback();
    sound_cleanup();

    std::vector<int16_t> played(static_cast<size_t>(total) * 2 + 65536);
    played.resize(dravik_sim_read_playback(kSimPlaybackId, played.data(), played.size()));
    // Silence before, between (the FIFO ran dry) and after the tone is set aside.
    size_t lead = 0;
    while (lead < played.size() && played[lead] == 0) ++lead;
    long matched = 0, silent = 0;
    size_t next = 0;
    for (size_t i = lead; i < played.size(); ++i) {
        if (next < tone.size() && played[i] == tone[next]) {
            ++matched;
            ++next;
        } else if (played[i] == 0) {
            ++silent;
        }
    }
    dravik_sim_reset();

    printf("\nloopback: %ld samples carried (%.2f s at %u Hz, clock x%.0f)\n", moved,
           static_cast<double>(moved) / kRate, kRate, speed);
    printf("speakers received %zu samples: the tone in order, %ld of %zu samples%s, and %ld silent\n",
           played.size(), matched, tone.size(), matched == static_cast<long>(tone.size()) ? " (all)" : "",
           silent + static_cast<long>(lead));
    return matched == static_cast<long>(tone.size()) ? 0 : 1;
}

}  // namespace

Command register_loopback(CLI::App &dravik) {
    char description[256];
    snprintf(description, sizeof description,
             "carry a tone from a simulated microphone to simulated speakers\n"
             "Captures a %.0f Hz tone from a simulated microphone at %u Hz, passes it through\n"
             "the host to simulated speakers, and checks what they received.",
             kToneHz, kRate);
    CLI::App *command = dravik.add_subcommand("loopback", description);
    auto s = std::make_shared<LoopbackSettings>();
    command->add_option("-d,--seconds", s->seconds, "length in seconds, 0.1 to 60 (default 1)")
        ->type_name("N")
        ->check(number(0.1, 60.0));
    command
        ->add_option("--speed", s->speed, "simulated clock in multiples of real time, 1 to 1000 (default 1)")
        ->type_name("N")
        ->check(number(1.0, 1000.0));
    return Command{command, [command, s] { return run_loopback(*command, *s); }};
}
