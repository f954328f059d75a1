// The dravik command line: argument errors in the host's words, strict
// endpoint addresses, the general options, the device listings, recordings
// to standard output, sound from pipes, and the generated man page and
// completion. The binary runs through tests/support's runner; the parts the
// binary cannot show (JSON escaping of names no simulated device has) are
// called directly.
#include "app/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "host_tools.h"

namespace {

using host_test::dravik;
using host_test::file_bytes;
using host_test::Outcome;
using host_test::read_sound;
using host_test::shell;
using host_test::Sound;
using host_test::TempDir;
using host_test::tone;
using host_test::write_sound;
using test_support::DravikRun;

struct Case {
    std::string arguments;
    int status;
    std::string text;  // in the output
};

void expect_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        const Outcome run = dravik(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.text), std::string::npos) << c.arguments << "\n" << run.output;
        EXPECT_EQ(run.output.find("FAILED"), std::string::npos) << c.arguments << "\n" << run.output;
        EXPECT_EQ(run.output.find("The following"), std::string::npos) << c.arguments << "\n" << run.output;
    }
}

// Runs a shell command line with the binary as $D; stdout and stderr apart.
struct Streams {
    int status = -1;
    std::string out, err;
};

Streams run_apart(const TempDir &dir, const std::string &line) {
    Streams s;
    s.status = shell("D=" + std::string(DRAVIK_BINARY) + "; { " + line + "; } >" + dir.file("out") + " 2>" +
                     dir.file("err"));
    s.out = file_bytes(dir.file("out"));
    s.err = file_bytes(dir.file("err"));
    return s;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(HostArguments, EachFailureHasTheHostsWordsAndStatusTwo) {
    expect_cases({
        {"--bogus", 2, "dravik: unknown option '--bogus'"},
        {"--lgo-level debug devices", 2,
         "unknown option '--lgo-level' before the command; did you mean '--log-level'?"},
        {"", 2, "dravik: a command is required"},
        {"cal", 2, "unknown command 'cal'; did you mean 'call'?"},
        {"call --los 3", 2, "dravik call: unknown option '--los'; did you mean '--loss'?"},
        {"call --spekers 3", 2, "unknown option '--spekers'; did you mean '--speakers'?"},
        {"call --frobnicate", 2, "dravik call: unknown option '--frobnicate'\n"},
        {"process --gain=3 --bogus=1 a b", 2, "unknown option '--bogus'"},
        {"call --resampler soxr", 2, "--resampler: wants speex or spline, not 'soxr'"},
        {"call --codec g711", 2, "--codec: wants opus or l16, not 'g711'"},
        {"call --e2e aes", 2, "--e2e: wants sframe or none, not 'aes'"},
        {"call --protect aes", 2, "--protect: wants dravik, srtp or none, not 'aes'"},
        {"call --echo-cancel loud", 2, "--echo-cancel: wants host, front or off, not 'loud'"},
        {"process --format mp3 a b", 2, "--format: wants one of wav, flac, ogg, au, raw, not 'mp3'"},
        {"--log-level loud devices", 2, "--log-level: wants error, warning, info or debug, not 'loud'"},
        {"devices --provider jack", 2, "--provider: wants pulse, alsa or simulated, not 'jack'"},
        {"call --listen", 2, "dravik call: --listen wants a value: [ADDR:]PORT"},
        {"process --rate", 2, "--rate wants a value: HZ"},
        {"call --speakers 9", 2, "--speakers: wants a whole number from 0 to 8, not '9'"},
        {"call --seconds 0", 2, "--seconds: wants a number from 0.1 to 86400, not '0'"},
        {"call --seconds 1 --seconds 2", 2, "--seconds is given more than once"},
        {"call --simulated=maybe", 2, "--simulated is a flag and takes no value"},
        {"process a b c", 2, "dravik process: unexpected argument 'c' (it takes IN OUT)"},
        {"process -- a b c", 2, "unexpected argument 'c' (it takes IN OUT)"},
        {"call extra", 2, "unexpected argument 'extra' (it takes no arguments)"},
        {"process a", 2, "OUT is required"},
        {"devices --short --json", 2, "choose one of --short and --json"},
        {"call --record - --record-sent -", 2, "cannot both write to standard output"},
        {"call --bogus", 2, "Run 'dravik call --help' for the options."},
    });
}

// Refused addresses never reach the resolver; accepted ones get as far as
// the key file, which is missing here.
TEST(HostArguments, AddressesAreParsedStrictly) {
    TempDir dir;
    const std::string key = " --simulated --quiet --seconds 0.2 --key-file " + dir.file("missing.key");
    expect_cases({
        {"call --peer 198.18.0:5000", 2,
         "--peer: '198.18.0' is not an IPv4 address: it wants four numbers from 0 to 255"},
        {"call --peer 0x7f.1:5000", 2, "'0x7f.1' is not an IPv4 address"},
        {"call --peer 198.18.0.256:5000", 2, "'198.18.0.256' is not an IPv4 address"},
        {"call --peer 198.18.0.1", 2, "--peer: wants HOST:PORT, not '198.18.0.1'"},
        {"call --peer 198.18.0.1:", 2, "wants a port from 1 to 65535 after the last ':'"},
        {"call --peer 198.18.0.1:0", 2, "wants a port from 1 to 65535, not 0"},
        {"call --peer 198.18.0.1:65536", 2, "wants a port from 1 to 65535, not 65536"},
        {"call --peer 198.18.0.1:50x", 2, "wants a port from 1 to 65535, not '50x'"},
        {"call --peer ::1:5000", 2, "an IPv6 address goes in brackets: [::1]:PORT"},
        {"call --peer [::1]5000", 2, "wants [IPV6]:PORT"},
        {"call --peer [::g]:5000", 2, "'::g' is not an IPv6 address"},
        {"call --peer bad_host:5000", 2, "'bad_host' is neither an IP address nor a host name"},
        {"call --peer -host:5000", 2, "--peer"},
        {"call --listen 70000", 2, "--listen: wants a port from 0 to 65535, not 70000"},
        {"call --listen 198.18.0:5000", 2, "'198.18.0' is not an IPv4 address"},
        {"call --peer 198.18.0.2:5000 --peer 198.18.0:5001", 2, "'198.18.0' is not an IPv4 address"},
        {"call --peer 198.18.0.1:5000" + key, 1, "cannot read the key file"},
        {"call --peer [::1]:65535" + key, 1, "cannot read the key file"},
        {"call --peer localhost:1 --listen 127.0.0.1:0" + key, 1, "cannot read the key file"},
        {"call --peer peer-2.example:5000 --listen [::]:5000" + key, 1, "cannot read the key file"},
    });
}

TEST(HostArguments, ProviderNamesAreChecked) {
    TempDir dir;
    const Streams bogus = run_apart(dir, "DRAVIK_AUDIO_PROVIDER=bogus $D devices");
    EXPECT_EQ(bogus.status, 2) << bogus.err;
    EXPECT_NE(
        bogus.err.find("DRAVIK_AUDIO_PROVIDER='bogus' names no device provider; it takes pulse, alsa or "
                       "simulated"),
        std::string::npos)
        << bogus.err;
    EXPECT_EQ(bogus.out, "");
    const Streams option =
        run_apart(dir, "DRAVIK_AUDIO_PROVIDER=bogus $D --provider simulated devices --short");
    EXPECT_EQ(option.status, 0) << option.err;  // the option overrides the environment
    const Streams empty = run_apart(dir, "DRAVIK_AUDIO_PROVIDER= $D devices --simulated --short");
    EXPECT_EQ(empty.status, 0) << empty.err;
}

// The library's messages go to standard error, each device found once, and
// nowhere below info; the report stays on standard output.
TEST(HostMessages, LibraryMessagesGoToStandardErrorOnce) {
    TempDir dir;
    const std::string call = "$D call --simulated --quiet --sim-speed 8 --seconds 0.5";
    const Streams info = run_apart(dir, call);
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(count_of(info.err, "Found device 'Simulated microphone'"), 1u) << info.err;
    EXPECT_EQ(count_of(info.err, "Found device 'Simulated speaker'"), 1u) << info.err;
    EXPECT_EQ(info.out.find("Found device"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("sent: "), std::string::npos) << info.out;

    const Streams chosen = run_apart(dir, "DRAVIK_SOUND_LOG=stdout " + call);
    EXPECT_EQ(count_of(chosen.out, "Found device"), 2u) << chosen.out;  // the user's choice stands

    for (const char *quiet : {"--log-level warning", "--log-level=error"}) {
        const Streams few =
            run_apart(dir, "$D " + std::string(quiet) + " call --simulated --quiet --seconds 0.3");
        EXPECT_EQ(few.status, 0) << quiet << few.err;
        EXPECT_EQ(few.err.find("Found device"), std::string::npos) << quiet << few.err;
    }
}

// On a provider with devices, choosing the default devices enumerates them
// once: the library reports the one ALSA null device once per direction.
TEST(HostMessages, ChosenDevicesAreEnumeratedOnce) {
    TempDir dir;
    {
        FILE *f = fopen(dir.file("asound.conf").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("pcm.test_device {\n  type null\n  hint { show on description \"Test device\" }\n}\n", f);
        fclose(f);
    }
    const std::string alsa = "ALSA_CONFIG_PATH=" + dir.file("asound.conf") + " $D --provider alsa ";
    const Streams call = run_apart(dir, alsa + "call --quiet --seconds 0.3");
    ASSERT_EQ(call.status, 0) << call.err;
    EXPECT_EQ(count_of(call.err, "Found device 'Test device' with UID 'test_device'"), 2u) << call.err;
    EXPECT_NE(call.out.find("devices: capture 'test_device', playback 'test_device'"), std::string::npos)
        << call.out;
    const Streams listed = run_apart(dir, alsa + "devices --short");
    EXPECT_EQ(listed.out, "* capture  test_device\tTest device\n* playback test_device\tTest device\n");
    EXPECT_EQ(listed.err, "");
}

TEST(HostMessages, DevicesListsEachDeviceOnceUnlessDebugging) {
    TempDir dir;
    const Streams plain = run_apart(dir, "$D devices --simulated");
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(count_of(plain.out, "sim-capture"), 1u) << plain.out;
    for (const char *debug : {"-v devices", "devices --verbose", "--log-level debug devices"}) {
        const Streams loud = run_apart(dir, "$D " + std::string(debug) + " --simulated --short");
        EXPECT_EQ(count_of(loud.err, "Found device 'Simulated microphone'"), 1u) << debug << loud.err;
        EXPECT_EQ(loud.out.find("Found"), std::string::npos) << debug;
    }
}

TEST(HostDevices, ShortListingOneLineADeviceWithTheDefaultMarked) {
    TempDir dir;
    const Streams s = run_apart(dir, "$D devices --simulated --short");
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out,
              "* capture  sim-capture\tSimulated microphone\n"
              "* playback sim-playback\tSimulated speaker\n");
}

TEST(HostDevices, JsonListingIsWellFormed) {
    TempDir dir;
    const std::string check =
        "import json, sys\n"
        "d = json.load(open(sys.argv[1]))\n"
        "assert d['provider'] == 'simulated', d\n"
        "assert d['capture'] == [{'uid': 'sim-capture', 'name': 'Simulated microphone', 'default': True}], "
        "d\n"
        "assert d['playback'] == [{'uid': 'sim-playback', 'name': 'Simulated speaker', 'default': True}], "
        "d\n";
    {
        FILE *f = fopen(dir.file("check.py").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(check.c_str(), f);
        fclose(f);
    }
    ASSERT_EQ(shell(std::string(DRAVIK_BINARY) + " devices --simulated --json > " + dir.file("devices.json")),
              0);
    EXPECT_EQ(shell("python3 " + dir.file("check.py") + " " + dir.file("devices.json")), 0)
        << file_bytes(dir.file("devices.json"));
}

TEST(HostDevices, JsonStringsAreEscaped) {
    const struct {
        std::string in, out;
    } rows[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\sound", "\"C:\\\\sound\""},
        {std::string("tab\tline\nbell\x07", 14), "\"tab\\u0009line\\u000abell\\u0007\""},
        {"\x7f", "\"\\u007f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"", "\"\""},
    };
    for (const auto &row : rows) EXPECT_EQ(json_string(row.in), row.out) << row.in;
}

// --record - writes AU down the pipe; nothing else reaches standard output.
TEST(HostRecording, RecordToStandardOutputIsAReadableStream) {
    TempDir dir;
    const Streams s = run_apart(
        dir, "$D call --simulated --virtual-time --quiet --seconds 1 --speakers 1 --record - | cat");
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(s.out.compare(0, 4, ".snd"), 0) << s.out.substr(0, 64);
    EXPECT_NE(s.err.find("sent: "), std::string::npos) << s.err;  // the report moved to standard error
    {
        FILE *f = fopen(dir.file("mix.au").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(s.out.data(), 1, s.out.size(), f);
        fclose(f);
    }
    const Sound mix = read_sound(dir.file("mix.au"));
    EXPECT_EQ(mix.rate, 16000);
    const size_t at = s.err.find("mix recorded to -: ");
    ASSERT_NE(at, std::string::npos) << s.err;
    EXPECT_EQ(mix.samples.size(), strtoul(s.err.c_str() + at + strlen("mix recorded to -: "), nullptr, 10));
    EXPECT_GE(mix.samples.size(), 16000u);
}

// Every format the host writes is read back from a pipe, FLAC and Ogg too.
TEST(HostPipes, EveryFormatIsReadFromAPipe) {
    TempDir dir;
    const Sound in = tone(16000, 440.0, 2.0, 8000.0);
    write_sound(dir.file("in.wav"), in);
    for (const char *format : {"wav", "flac", "ogg", "au"}) {
        const std::string encoded = dir.file(std::string("encoded.") + format);
        ASSERT_EQ(dravik("process -q " + dir.file("in.wav") + " " + encoded).status, 0) << format;
        const std::string out = dir.file(std::string("out-") + format + ".wav");
        const Outcome run =
            DravikRun("cat " + encoded + " | " + DRAVIK_BINARY + " process -q - " + out + " 2>&1", true)
                .finish();
        ASSERT_EQ(run.status, 0) << format << "\n" << run.output;
        EXPECT_EQ(read_sound(out).samples.size(), in.samples.size()) << format;
    }
    // A pipe that starts slowly (the first bytes alone for a while) is still recognised.
    const std::string out = dir.file("slow.wav");
    const Outcome slow =
        DravikRun("(head -c 2 " + dir.file("encoded.flac") + "; sleep 0.3; tail -c +3 " +
                      dir.file("encoded.flac") + ") | " + DRAVIK_BINARY + " process -q - " + out + " 2>&1",
                  true)
            .finish();
    ASSERT_EQ(slow.status, 0) << slow.output;
    EXPECT_EQ(read_sound(out).samples.size(), in.samples.size());
    // From one process to the next through standard output.
    const Outcome chain =
        DravikRun(std::string(DRAVIK_BINARY) + " process -q -t flac " + dir.file("in.wav") + " - | " +
                      DRAVIK_BINARY + " process -q - " + dir.file("chain.wav") + " 2>&1",
                  true)
            .finish();
    ASSERT_EQ(chain.status, 0) << chain.output;
    EXPECT_EQ(read_sound(dir.file("chain.wav")).samples.size(), in.samples.size());
}

TEST(HostDocs, ManPageAndCompletionAreInstalled) {
    TempDir dir;
    ASSERT_EQ(
        shell("cmake --install " + std::string(DRAVIK_BUILD_DIR) + " --prefix " + dir.path() + " >/dev/null"),
        0);
    const std::string page = dir.file("share/man/man1/dravik.1");
    const std::string completion = dir.file("share/bash-completion/completions/dravik");
    const std::string roff = file_bytes(page);
    ASSERT_NE(roff.find(".TH DRAVIK 1"), std::string::npos);
    for (const char *part : {"\\-\\-log\\-level", "dravik call", "dravik devices", "\\-\\-short",
                             "EXIT STATUS", "DRAVIK_AUDIO_PROVIDER", "\\-\\-peer"})
        EXPECT_NE(roff.find(part), std::string::npos) << part;
    if (shell("command -v man >/dev/null && command -v nroff >/dev/null") == 0) {
        const Outcome rendered = DravikRun("MANWIDTH=80 man -l " + page + " 2>&1 | col -b", true).finish();
        EXPECT_NE(rendered.output.find("--log-level error|warning|info|debug"), std::string::npos)
            << rendered.output;
        EXPECT_EQ(rendered.output.find("warning:"), std::string::npos) << rendered.output;
    }
    {
        FILE *f = fopen(dir.file("complete.sh").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(
            "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()\n"
            "_dravik; echo \"${COMPREPLY[*]}\"\n",
            f);
        fclose(f);
    }
    const struct {
        std::string words, reply;
    } rows[] = {
        {"dravik ca", "call"},
        {"dravik call --cod", "--codec"},
        {"dravik call --codec ''", "opus l16"},
        {"dravik -v call --resampler sp", "speex spline"},
        {"dravik devices --j", "--json"},
        {"dravik --log-level d", "debug"},
        {"dravik call --seconds ''", ""},
    };
    for (const auto &row : rows) {
        const Outcome run =
            DravikRun("bash " + dir.file("complete.sh") + " " + completion + " " + row.words + " 2>&1", true)
                .finish();
        EXPECT_EQ(run.output, row.reply + "\n") << row.words;
    }
}

}  // namespace
