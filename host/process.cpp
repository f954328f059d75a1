// dravik process IN OUT: the conditioning chain offline over a sound file.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chain.h"
#include "commands.h"
#include "options.h"
#include "wav.h"

namespace {

void usage(FILE *to) {
    fprintf(to,
            "usage: dravik process [options] IN OUT\n\n"
            "Runs the conditioning chain over the sound file IN in 20 ms frames and writes\n"
            "OUT as a mono 16-bit WAV file. A file with several channels is mixed down to\n"
            "mono by averaging the channels. The steps run in this order:\n\n"
            "  --denoise            noise suppression\n"
            "  --highpass HZ        high-pass biquad (one octave bandwidth), e.g. 120 against hum\n"
            "  --lowpass HZ         low-pass biquad (one octave bandwidth)\n"
            "  --gain DB            gain in decibels, -60 to 60 (the volume law is 10^(dB/10))\n"
            "  --rate HZ            convert to this sample rate (cubic spline), 4000 to 192000\n"
            "  --quiet              no progress bar\n");
}

struct Settings {
    ConditionerSettings chain;
    long rate = 0;
    bool quiet = false;
    std::string in, out;
};

// Returns -1 when the arguments are good, else the exit status.
int parse(Args &args, Settings *s) {
    std::vector<std::string> files;
    while (!args.done()) {
        const char *arg = args.next();
        const char *v = nullptr;
        long n = 0;
        if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            usage(stdout);
            return 0;
        } else if (!strcmp(arg, "--denoise")) {
            s->chain.denoise = true;
        } else if (!strcmp(arg, "--quiet")) {
            s->quiet = true;
        } else if (!strcmp(arg, "--highpass") || !strcmp(arg, "--lowpass")) {
            double hz = 0;
            if (!(v = args.value(arg)) || !args.to_double(arg, v, 1.0, 96000.0, &hz)) return 2;
            (arg[2] == 'h' ? s->chain.highpass_hz : s->chain.lowpass_hz) = hz;
        } else if (!strcmp(arg, "--gain")) {
            if (!(v = args.value(arg)) || !args.to_int(arg, v, -60, 60, &n)) return 2;
            s->chain.gain_db = static_cast<int>(n);
        } else if (!strcmp(arg, "--rate")) {
            if (!(v = args.value(arg)) || !args.to_int(arg, v, 4000, 192000, &s->rate)) return 2;
        } else if (arg[0] == '-' && arg[1]) {
            args.fail(std::string("unknown option '") + arg + "'");
            usage(stderr);
            return 2;
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) {
        args.fail("wants an input and an output file");
        usage(stderr);
        return 2;
    }
    s->in = files[0];
    s->out = files[1];
    return -1;
}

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

}  // namespace

int command_process(int argc, char **argv) {
    Args args("process", argc, argv);
    Settings s;
    const int parsed = parse(args, &s);
    if (parsed >= 0) return parsed;

    std::string error;
    Wav wav;
    if (!wav_read(s.in, &wav, &error)) return args.error(error);
    const int in_rate = wav.rate;
    const int out_rate = s.rate ? static_cast<int>(s.rate) : in_rate;
    const int frame = std::max(1, in_rate / 50);

    Conditioner conditioner;
    RateConverter converter;
    WavWriter writer;
    if (!conditioner.open(in_rate, frame, s.chain, &error) || !converter.open(in_rate, out_rate, &error) ||
        !writer.open(s.out, out_rate, &error))
        return args.error(error);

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
            return args.error("cannot write '" + s.out + "'");
        progress.update(pos + count);
    }
    writer.close();
    if (!s.quiet)
        printf("%s: %zu samples at %d Hz (%d channel%s) -> %s at %d Hz\n", s.in.c_str(), wav.samples.size(),
               in_rate, wav.channels, wav.channels == 1 ? "" : "s, mixed down", s.out.c_str(), out_rate);
    return 0;
}
