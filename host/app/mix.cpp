// dravik mix: three synthetic speakers, one loud enough to saturate, mixed
// through the mixing queue in 20 ms frames and passed through a sample FIFO.
#include <math.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/commands.h"
#include "dravikclient.h"
#include "dravikmacaudio.h"

namespace {

constexpr int kRate = 8000;
constexpr int kFrame = kRate / 50;

struct Tone {
    double hz;
    double amplitude;
};

const Tone kSpeakers[] = {{220.0, 6000.0}, {330.0, 12000.0}, {440.0, 30000.0}};

void make_frame(const Tone &tone, long first_sample, int16_t *frame) {
    for (int i = 0; i < kFrame; ++i) {
        double t = static_cast<double>(first_sample + i) / kRate;
        frame[i] = static_cast<int16_t>(lrint(tone.amplitude * sin(2.0 * M_PI * tone.hz * t)));
    }
}

int run_mix(const CLI::App &command, double seconds) {
    const int frames = static_cast<int>(seconds * 50.0 + 0.5);
    int64_t queue = audioqueue_create(kFrame * 4);
    SampleQueue *fifo = queue_create(kFrame * 4);
    int64_t users[3] = {};
    for (int s = 0; s < 3; ++s) users[s] = audioqueue_userAdd(queue, s + 1);
    if (!queue || !fifo || !users[0] || !users[1] || !users[2])
        return command_failure(command, "out of memory");

    std::vector<int16_t> frame(kFrame), mix(kFrame), played(kFrame);
    long mixed = 0, clipped = 0;
    int peak = 0;
    for (int f = 0; f < frames; ++f) {
        for (int s = 0; s < 3; ++s) {
            make_frame(kSpeakers[s], static_cast<long>(f) * kFrame, frame.data());
            audioqueue_enqueue(queue, users[s], frame.data(), kFrame);
        }
        audioqueue_dequeue(queue, mix.data(), kFrame);
        queue_enqueue(fifo, mix.data(), kFrame);
        queue_dequeue(fifo, played.data(), kFrame);
        for (int16_t v : played) {
            peak = v < 0 ? (-v > peak ? -v : peak) : (v > peak ? v : peak);
            if (v == 32767 || v == -32768) ++clipped;
        }
        mixed += kFrame;
    }

    for (int s = 0; s < 3; ++s) audioqueue_userRemove(queue, users[s]);
    audioqueue_delete(queue);
    queue_delete(fifo);

    printf("speakers: 3 (220 Hz, 330 Hz, 440 Hz at full scale)\n");
    printf("samples mixed: %ld (%.2f s at %d Hz)\n", mixed, static_cast<double>(mixed) / kRate, kRate);
    printf("peak: %d\n", peak);
    printf("clipped samples: %ld (%.1f%%)\n", clipped, mixed ? 100.0 * clipped / mixed : 0.0);
    return 0;
}

}  // namespace

Command register_mix(CLI::App &dravik) {
    CLI::App *command = dravik.add_subcommand(
        "mix",
        "mix synthetic speakers through the mixing queue and a sample FIFO\n"
        "Mixes three tones (220 Hz, 330 Hz and a saturating 440 Hz) at " +
            std::to_string(kRate) +
            " Hz through the\nmixing queue and a sample FIFO, and prints what came out.");
    auto seconds = std::make_shared<double>(1.0);
    command->add_option("-d,--seconds", *seconds, "length in seconds, 0.02 to 3600 (default 1)")
        ->type_name("N")
        ->check(number(0.02, 3600.0));
    return Command{command, [command, seconds] { return run_mix(*command, *seconds); }};
}
