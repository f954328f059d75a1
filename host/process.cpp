// dravik process IN OUT: the conditioning chain offline over a sound file.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "chain.h"
#include "cli.h"
#include "commands.h"
#include "wav.h"

namespace {

struct Settings {
    ConditionerSettings chain;
    long rate = 0;
    bool quiet = false;
    std::string in, out;
};

class Progress {
   public:
    Progress(bool enabled, size_t total) : enabled_(enabled && isatty(2)), total_(total) {}
    void update(size_t done) {
        if (!enabled_ || total_ == 0) return;
        const int percent = static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total_));
        if (percent == last_) return;
        last_ = percent;
        const int bar = percent * 40 / 100;
        fprintf(stderr, "\r[%.*s%*s] %3d%%", bar, "########################################", 40 - bar, "",
                percent);
        if (done >= total_) fputc('\n', stderr);
    }

   private:
    bool enabled_;
    size_t total_;
    int last_ = -1;
};

int run_process(const CLI::App &command, const Settings &s) {
    std::string error;
    Wav wav;
    if (!wav_read(s.in, &wav, &error)) return command_failure(command, error);
    const int in_rate = wav.rate;
    const int out_rate = s.rate ? static_cast<int>(s.rate) : in_rate;
    const int frame = std::max(1, in_rate / 50);

    Conditioner conditioner;
    RateConverter converter;
    WavWriter writer;
    if (!conditioner.open(in_rate, frame, s.chain, &error) || !converter.open(in_rate, out_rate, &error) ||
        !writer.open(s.out, out_rate, &error))
        return command_failure(command, error);

    // Files shorter than 40 seconds show no progress bar.
    Progress progress(!s.quiet && wav.samples.size() > static_cast<size_t>(in_rate) * 40, wav.samples.size());
    std::vector<int16_t> block(static_cast<size_t>(frame)), converted;
    for (size_t pos = 0; pos < wav.samples.size(); pos += static_cast<size_t>(frame)) {
        const size_t count = std::min(static_cast<size_t>(frame), wav.samples.size() - pos);
        std::fill(block.begin(), block.end(), 0);
        std::copy_n(wav.samples.begin() + static_cast<long>(pos), count, block.begin());
        conditioner.run(block.data());
        converted.clear();
        converter.run(block.data(), static_cast<int>(count), &converted);
        if (!writer.write(converted.data(), converted.size()))
            return command_failure(command, "cannot write '" + s.out + "'");
        progress.update(pos + count);
    }
    writer.close();
    if (!s.quiet)
        printf("%s: %zu samples at %d Hz (%d channel%s) -> %s at %d Hz\n", s.in.c_str(), wav.samples.size(),
               in_rate, wav.channels, wav.channels == 1 ? "" : "s, mixed down", s.out.c_str(), out_rate);
    return 0;
}

}  // namespace

Command register_process(CLI::App &dravik) {
    CLI::App *command = dravik.add_subcommand(
        "process",
        "condition a sound file offline\n"
        "Runs the conditioning chain over the sound file IN in 20 ms frames and writes OUT\n"
        "as a mono 16-bit WAV file. A file with several channels is mixed down to mono by\n"
        "averaging the channels. The steps run in the order of the options below.");
    auto s = std::make_shared<Settings>();
    command->add_option("IN", s->in, "the sound file to read (any format libsndfile reads)")
        ->required()
        ->type_name("");
    command->add_option("OUT", s->out, "the WAV file to write")->required()->type_name("");
    command->add_flag("--denoise", s->chain.denoise, "noise suppression");
    command
        ->add_option("--highpass", s->chain.highpass_hz,
                     "high-pass biquad (one octave bandwidth), e.g. 120 against hum")
        ->type_name("HZ")
        ->check(number(1.0, 96000.0));
    command->add_option("--lowpass", s->chain.lowpass_hz, "low-pass biquad (one octave bandwidth)")
        ->type_name("HZ")
        ->check(number(1.0, 96000.0));
    command
        ->add_option("-g,--gain", s->chain.gain_db,
                     "gain in decibels, -60 to 60 (the volume law is 10^(dB/10))")
        ->type_name("DB")
        ->check(whole_number(-60, 60));
    command->add_option("-r,--rate", s->rate, "convert to this sample rate (cubic spline), 4000 to 192000")
        ->type_name("HZ")
        ->check(whole_number(4000, 192000));
    command->add_flag("-q,--quiet", s->quiet, "no progress bar and no summary");
    return Command{command, [command, s] { return run_process(*command, *s); }};
}
