// dravik process IN OUT: the conditioning chain offline over a sound file.
//
// The file is streamed in 20 ms frames, so memory does not grow with its
// length. OUT is written to a temporary file beside it and renamed over it
// once complete: an interrupted or killed run leaves OUT as it was (a killed
// run may leave the temporary file, named .OUT.XXXXXX, behind).
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/commands.h"
#include "io/replacing_output.h"
#include "io/sound_file.h"
#include "io/stop_signals.h"
#include "voice/chain.h"
#include "voice/echo_path.h"

namespace {

// --normalize brings the peak to this level below full scale.
constexpr double kNormalizedPeakDb = -1.0;

struct Settings {
    std::string echo_reference;  // empty: no echo to remove
    EchoMode echo = EchoMode::kHost;
    ConditionerSettings chain;
    RateSettings resampler;
    long rate = 0;  // 0: the input's
    long channels = 1;
    bool normalize = false;
    std::string format;  // empty: from OUT's name
    long in_rate = 0;    // a headerless input's layout
    long in_channels = 1;
    bool quiet = false;
    std::string in, out;
};

class Progress {
   public:
    Progress(bool enabled, int64_t total) : enabled_(enabled && total > 0 && isatty(2)), total_(total) {}
    void update(int64_t done) {
        if (!enabled_) return;
        const int percent = static_cast<int>(100.0 * static_cast<double>(std::min(done, total_)) /
                                             static_cast<double>(total_));
        if (percent == last_) return;
        last_ = percent;
        const int bar = percent * 40 / 100;
        fprintf(stderr, "\r[%.*s%*s] %3d%%", bar, "########################################", 40 - bar, "",
                percent);
        if (percent == 100) fputc('\n', stderr);
    }

   private:
    bool enabled_;
    int64_t total_;
    int last_ = -1;
};

// The end of the chain: the output file, or, with --normalize, a spool that
// records the peak and is scaled into the output file once it is known.
class Sink {
   public:
    Sink(SoundWriter &writer, bool normalize) : writer_(writer), normalize_(normalize) {}
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    ~Sink() {
        if (spool_) fclose(spool_);
    }

    bool open(std::string *error) {
        if (!normalize_) return true;
        spool_ = tmpfile();
        if (!spool_) *error = "cannot create a temporary file for --normalize";
        return spool_ != nullptr;
    }

    bool write(const std::vector<int16_t> &samples) {
        samples_ += static_cast<int64_t>(samples.size());
        if (!normalize_) return writer_.write(samples.data(), samples.size());
        for (int16_t v : samples) peak_ = std::max(peak_, std::abs(static_cast<int>(v)));
        return fwrite(samples.data(), sizeof(int16_t), samples.size(), spool_) == samples.size();
    }

    // Scales the spooled samples to the normalized peak into the output.
    bool finish() {
        if (!normalize_) return true;
        const double target = 32767.0 * pow(10.0, kNormalizedPeakDb / 20.0);
        const double factor = peak_ > 0 ? target / peak_ : 1.0;
        std::vector<int16_t> block(4096);
        rewind(spool_);
        size_t n;
        while ((n = fread(block.data(), sizeof(int16_t), block.size(), spool_)) > 0) {
            for (size_t i = 0; i < n; ++i) block[i] = static_cast<int16_t>(lrint(block[i] * factor));
            if (!writer_.write(block.data(), n)) return false;
        }
        return !ferror(spool_);
    }

    int64_t samples() const { return samples_; }

   private:
    SoundWriter &writer_;
    bool normalize_;
    FILE *spool_ = nullptr;
    int peak_ = 0;
    int64_t samples_ = 0;
};

// What the loudspeaker played while IN was recorded, at IN's rate, read as
// IN is; silence after its end.
class EchoReference {
   public:
    bool open(const std::string &path, int rate, const RateSettings &resampler, std::string *error) {
        if (!reader_.open(path, nullptr, error)) return false;
        block_.assign(static_cast<size_t>(std::max(1, reader_.rate() / 50)), 0);
        return converter_.open(reader_.rate(), rate, resampler, error);
    }

    // The next `count` samples.
    void take(int16_t *out, int count) {
        while (static_cast<int>(ready_.size()) < count && !ended_) {
            const int n = reader_.read(block_.data(), static_cast<int>(block_.size()));
            if (n > 0) converter_.run(block_.data(), n, &ready_);
            if (n <= 0) {
                converter_.finish(&ready_);
                ended_ = true;
            }
        }
        const int have = std::min(count, static_cast<int>(ready_.size()));
        std::copy_n(ready_.begin(), have, out);
        std::fill(out + have, out + count, 0);
        ready_.erase(ready_.begin(), ready_.begin() + have);
    }

   private:
    SoundReader reader_;
    RateConverter converter_;
    std::vector<int16_t> block_, ready_;
    bool ended_ = false;
};

const SoundFormat *output_format(const Settings &s) {
    if (!s.format.empty()) return sound_format_named(s.format);
    if (s.out == "-") return sound_format_named("wav");
    return sound_format_of_path(s.out);
}

bool input_is_raw(const Settings &s) {
    const SoundFormat *named = sound_format_of_path(s.in);
    return s.in_rate > 0 || (named && is_raw(*named));
}

// Checks what can be checked before any file is opened; empty when fine.
std::string check_arguments(const Settings &s) {
    if (!output_format(s))
        return "cannot tell the format of '" + s.out + "' from its name (" + sound_format_names() +
               "); give --format";
    if (input_is_raw(s) && s.in_rate <= 0)
        return "'" + s.in + "' is headerless: give its sample rate with --in-rate (and --in-channels)";
    if (s.in != "-" && s.out != "-" && same_file(s.in, s.out))
        return "OUT names the same file as IN ('" + s.in + "'); write to another file";
    return "";
}

std::string display(const std::string &path) { return path == "-" ? "standard input" : path; }

void print_summary(const Settings &s, const SoundReader &reader, int64_t samples_in, int64_t samples_out,
                   int out_rate, const SoundFormat &format) {
    fprintf(stderr, "%s: %lld samples at %d Hz (%d channel%s) -> %s: %lld samples at %d Hz, %s%s\n",
            display(s.in).c_str(), static_cast<long long>(samples_in), reader.rate(), reader.channels(),
            reader.channels() == 1 ? "" : "s, mixed down", s.out == "-" ? "standard output" : s.out.c_str(),
            static_cast<long long>(samples_out), out_rate, format.describes,
            s.channels > 1 ? (", " + std::to_string(s.channels) + " channels").c_str() : "");
}

int run_process(const CLI::App &command, const Settings &s) {
    const std::string bad = check_arguments(s);
    if (!bad.empty()) return command_usage_error(command, bad);
    const SoundFormat &format = *output_format(s);

    std::string error;
    SoundReader reader;
    RawLayout raw;
    raw.rate = static_cast<int>(s.in_rate);
    raw.channels = static_cast<int>(s.in_channels);
    if (!reader.open(s.in, input_is_raw(s) ? &raw : nullptr, &error)) return command_failure(command, error);
    const int in_rate = reader.rate();
    const int out_rate = s.rate ? static_cast<int>(s.rate) : in_rate;
    const std::string unusable = check_conditioner(s.chain, in_rate);
    if (!unusable.empty()) return command_usage_error(command, unusable);
    const int frame = std::max(1, in_rate / 50);

    // The host's canceller suppresses the noise itself.
    ConditionerSettings chain = s.chain;
    const bool echo_on = !s.echo_reference.empty();
    chain.denoise = chain.denoise && !(echo_on && s.echo == EchoMode::kHost);
    EchoReference reference;
    AlignedEchoPath echo;
    if (echo_on && (!reference.open(s.echo_reference, in_rate, s.resampler, &error) ||
                    !echo.open(s.echo, in_rate, frame, s.chain.denoise, &error)))
        return command_failure(command, error);

    Conditioner conditioner;
    RateConverter converter;
    ReplacingOutput output;
    SoundWriter writer;
    Sink sink(writer, s.normalize);
    if (!conditioner.open(in_rate, frame, chain, &error) ||
        !converter.open(in_rate, out_rate, s.resampler, &error) || !output.open(s.out, &error) ||
        !writer.open_fd(output.fd(), s.out, format, out_rate, static_cast<int>(s.channels), &error) ||
        !sink.open(&error))
        return command_failure(command, error);

    const std::string interrupted = s.out == "-" ? "" : "; '" + s.out + "' left as it was";
    ExitSignals on_signal(output.temporary_path(), "\ndravik process: interrupted" + interrupted + "\n");

    // Files shorter than 40 seconds show no progress bar.
    Progress progress(!s.quiet && reader.frames() > static_cast<int64_t>(in_rate) * 40, reader.frames());
    std::vector<int16_t> block(static_cast<size_t>(frame)), converted;
    converted.reserve(
        static_cast<size_t>(frame) * static_cast<size_t>(out_rate) / static_cast<size_t>(in_rate) + 64);
    // Conditions `block`, of which the first `n` samples are signal.
    auto condition = [&](int n) {
        std::fill(block.begin() + n, block.end(), 0);
        conditioner.run(block.data(), n);
        converted.clear();
        converter.run(block.data(), n, &converted);
        return sink.write(converted);
    };
    // Without echo, each block read is conditioned as it is; with it, the
    // echo stage's output (aligned with IN) is cut into frames again.
    std::vector<int16_t> played(block.size()), cleaned;
    auto condition_cleaned = [&](bool last) {
        size_t used = 0;
        while (cleaned.size() - used >= block.size() || (last && used < cleaned.size())) {
            const size_t n = std::min(block.size(), cleaned.size() - used);
            std::copy_n(cleaned.begin() + static_cast<long>(used), n, block.begin());
            if (!condition(static_cast<int>(n))) return false;
            used += n;
        }
        cleaned.erase(cleaned.begin(), cleaned.begin() + static_cast<long>(used));
        return true;
    };
    int64_t samples_in = 0;
    for (int n; (n = reader.read(block.data(), frame)) > 0;) {
        bool written = true;
        if (echo_on) {
            reference.take(played.data(), n);
            echo.feed(played.data(), block.data(), n, &cleaned);
            written = condition_cleaned(false);
        } else {
            written = condition(n);
        }
        if (!written) return command_failure(command, "cannot write '" + s.out + "'");
        samples_in += n;
        progress.update(samples_in);
    }
    if (echo_on) {
        echo.finish(&cleaned);
        if (!condition_cleaned(true)) return command_failure(command, "cannot write '" + s.out + "'");
    }
    converted.clear();
    converter.finish(&converted);
    if (!sink.write(converted) || !sink.finish() || !writer.close())
        return command_failure(command, "cannot write '" + s.out + "'");
    if (!output.commit(&error)) return command_failure(command, error);

    if (!s.quiet) print_summary(s, reader, samples_in, sink.samples(), out_rate, format);
    if (!s.quiet && echo_on) fprintf(stderr, "%s\n", echo.describe().c_str());
    const long clipped = reader.clipped() + conditioner.clipped();
    if (clipped > 0)
        fprintf(
            stderr,
            "dravik process: warning: %ld sample%s clipped at full scale; lower --gain or use --normalize\n",
            clipped, clipped == 1 ? "" : "s");
    return 0;
}

}  // namespace

Command register_process(CLI::App &dravik) {
    CLI::App *command = dravik.add_subcommand(
        "process",
        "condition a sound file offline\n"
        "Runs the conditioning chain over the sound file IN in 20 ms frames and writes OUT.\n"
        "A file with several channels is mixed down to mono by averaging the channels, and\n"
        "float files are read with 1.0 as full scale. The steps run in the order of the\n"
        "options below: echo cancellation, noise suppression, filters, gain, rate\n"
        "conversion, normalization.\n"
        "OUT's format follows its name (wav, flac, ogg, au, raw) unless --format says.\n"
        "'-' reads standard input or writes standard output (WAV unless --format says).\n"
        "OUT is replaced only once it is complete, and it may not be IN.");
    auto s = std::make_shared<Settings>();
    command
        ->add_option("IN", s->in, "the sound file to read (any format libsndfile reads; '-': standard input)")
        ->required()
        ->type_name("");
    command->add_option("OUT", s->out, "the sound file to write ('-': standard output)")
        ->required()
        ->type_name("");
    command
        ->add_option("--echo-reference", s->echo_reference,
                     "the sound file the loudspeaker played while IN was recorded: its echo is removed from "
                     "IN first (OUT stays aligned with IN)")
        ->type_name("FILE");
    add_echo_cancel_option(command, &s->echo);
    command->add_flag("--denoise", s->chain.denoise, "noise suppression");
    command
        ->add_option_function<std::string>(
            "--highpass", [s](const std::string &text) { parse_filter_setting(text, &s->chain.highpass); },
            "Butterworth high-pass: corner (-3 dB) in Hz and an even order, 2 (default) to 8; e.g. 120 or "
            "120:4 against hum")
        ->type_name("HZ[:ORDER]")
        ->check(filter_setting_check(false));
    command
        ->add_option_function<std::string>(
            "--lowpass", [s](const std::string &text) { parse_filter_setting(text, &s->chain.lowpass); },
            "Butterworth low-pass: corner in Hz and an even order, as for --highpass")
        ->type_name("HZ[:ORDER]")
        ->check(filter_setting_check(false));
    command
        ->add_option("-g,--gain", s->chain.gain_db,
                     "gain in decibels of amplitude, -60 to 60 (+6 dB doubles the amplitude); clipped "
                     "samples are counted")
        ->type_name("DB")
        ->check(number(-60.0, 60.0));
    command->add_option("-r,--rate", s->rate, "convert to this sample rate, 4000 to 192000 (default: IN's)")
        ->type_name("HZ")
        ->check(whole_number(4000, 192000));
    command
        ->add_option("--resampler", s->resampler.kind,
                     "speex (default: speexdsp's band-limited resampler) or spline (the library's cubic "
                     "spline behind a low-pass at 0.45 of the lower rate)")
        ->type_name("speex|spline")
        ->transform(resampler_names());
    command->add_option("--quality", s->resampler.quality, "speex resampler quality, 0 to 10 (default 5)")
        ->type_name("N")
        ->check(whole_number(0, 10));
    command->add_flag("-n,--normalize", s->normalize, "scale the result so that its peak is at -1 dBFS");
    command
        ->add_option("-c,--channels", s->channels,
                     "channels of OUT, 1 to 8, each the mono result (default 1)")
        ->type_name("N")
        ->check(whole_number(1, 8));
    std::string format_choices;
    for (const SoundFormat &f : sound_formats())
        format_choices += (format_choices.empty() ? "" : "|") + std::string(f.name);
    command->add_option("-t,--format", s->format, "format of OUT: " + sound_format_names())
        ->type_name(format_choices)
        ->check(sound_format_check());
    command
        ->add_option("--in-rate", s->in_rate,
                     "read IN as headerless 16-bit little-endian PCM at this rate (needed for a .raw IN), "
                     "1000 to 768000")
        ->type_name("HZ")
        ->check(whole_number(kMinFileRate, kMaxFileRate));
    command->add_option("--in-channels", s->in_channels, "channels of a headerless IN, 1 to 64 (default 1)")
        ->type_name("N")
        ->check(whole_number(1, 64));
    command->add_flag("-q,--quiet", s->quiet, "no progress bar and no summary");
    return Command{command, [command, s] { return run_process(*command, *s); }};
}
