// dravik loopback: a tone captured from the simulated microphone is carried
// by the host, 20 ms at a time, from sound_inputData to sound_outputData, and
// what the simulated speakers received is compared with the tone.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

#include "commands.h"
#include "dravikmacaudio.h"
#include "dravikplatform/simulation.h"

namespace {

constexpr uint32_t kRate = 16000;
constexpr int32_t kFrame = kRate / 50;
constexpr double kToneHz = 440.0;
const char kMicUid[] = "sim:microphone";
const char kSpeakersUid[] = "sim:speakers";
constexpr PlatDeviceId kMicId = 101;
constexpr PlatDeviceId kSpeakersId = 102;

void usage(FILE *to) {
    fprintf(to,
            "usage: dravik loopback [--seconds N] [--speed N]\n\n"
            "Captures a %.0f Hz tone from a simulated microphone at %u Hz, passes it\n"
            "through the host to simulated speakers, and checks what they received.\n"
            "--speed runs the simulated clock N times faster than real time (default 1).\n",
            kToneHz, kRate);
}

std::vector<int16_t> make_tone(size_t count) {
    std::vector<int16_t> tone(count);
    for (size_t i = 0; i < count; ++i)
        tone[i] =
            static_cast<int16_t>(lrint(12000.0 * cos(2.0 * M_PI * kToneHz * static_cast<double>(i) / kRate)));
    return tone;
}

bool parse_number(const char *text, double low, double high, double &out) {
    char *end = nullptr;
    out = strtod(text, &end);
    return *end == '\0' && out >= low && out <= high;
}

bool open_streams() {
    return sound_initRecord(kMicUid) && sound_setupRecordDevice(kRate, 16, 1) &&
           sound_initPlayback(kSpeakersUid) && sound_setupPlaybackDevice(kRate, 16, 1) &&
           sound_record();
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

}  // namespace

int command_loopback(int argc, char **argv) {
    double seconds = 1.0, speed = 1.0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        }
        if (!strcmp(argv[i], "--seconds") && i + 1 < argc && parse_number(argv[i + 1], 0.1, 60.0, seconds)) {
            ++i;
            continue;
        }
        if (!strcmp(argv[i], "--speed") && i + 1 < argc && parse_number(argv[i + 1], 1.0, 1000.0, speed)) {
            ++i;
            continue;
        }
        fprintf(stderr, "dravik loopback: bad option '%s'\n", argv[i]);
        usage(stderr);
        return 2;
    }

    dravik_sim_reset();
    dravik_sim_add_device("Simulated microphone", kMicUid, kMicId, 1, 0);
    dravik_sim_add_device("Simulated speakers", kSpeakersUid, kSpeakersId, 0, 2);
    const long total = static_cast<long>(seconds * kRate) / kFrame * kFrame;
    const std::vector<int16_t> tone = make_tone(static_cast<size_t>(total));
    dravik_sim_feed_signal(kMicId, tone.data(), tone.size(), 0);
    dravik_sim_set_clock(DRAVIK_SIM_CLOCK_THREAD, static_cast<uint32_t>(speed));

    sound_init();
    sound_enumerateDevices();
    if (!open_streams()) {
        fprintf(stderr, "dravik loopback: could not open the simulated devices\n");
        sound_cleanup();
        return 1;
    }
    bool playing = false;
    const long moved = carry(total, playing);
    if (playing) wait_for_playback_to_drain();
    sound_exitRecord();
    sound_exitPlayback();
    sound_cleanup();

    std::vector<int16_t> played(static_cast<size_t>(total) * 2 + 65536);
    played.resize(dravik_sim_read_playback(kSpeakersId, played.data(), played.size()));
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
