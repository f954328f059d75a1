// dravik call: the command line of a call (call/call.h runs it).
#include <stdio.h>

#include <memory>
#include <string>

#include "app/call_net_options.h"
#include "app/cli.h"
#include "app/commands.h"
#include "call/call.h"
#include "io/messages.h"
#include "io/sound_file.h"
#include "io/stop_signals.h"

namespace {

// A recording to "-" takes standard output (sound_file.h); what the call
// prints then goes to standard error.
std::string reserve_output_for_recording(const CallSettings &s) {
    const int to_output = (s.record == "-") + (s.network.record_sent == "-");
    if (to_output > 1) return "--record and --record-sent cannot both write to standard output";
    if (to_output == 1 && reserve_standard_output() < 0)
        return "cannot keep standard output for the recording";
    return "";
}

// The call lost its sound devices (or sound server) and they were not back
// within --reconnect seconds, or by the call's end.
constexpr int kExitDevicesLost = 3;
// The call ran, but no peer was heard at any time of it.
constexpr int kExitNoPeerHeard = 4;

// How the call ended, as its exit status (the failure, if any, printed).
int call_status(const CLI::App &command, Call &call, bool ran, const std::string &error) {
    if (!ran) {
        const int status = command_failure(command, error);
        return call.devices_lost() ? kExitDevicesLost : status;
    }
    if (call.stopped_by()) return signal_exit_status(call.stopped_by());
    if (call.no_peer_heard()) {
        fprintf(stderr, "dravik call: no peer was heard during the call\n");
        return kExitNoPeerHeard;
    }
    return 0;
}

int run_call_command(const CLI::App &command, const CallSettings &given) {
    CallSettings settings = given;
    std::string bad = settle_media_terms(&settings.network, settings.network_rate);
    if (bad.empty()) bad = check_call_settings(settings);
    if (bad.empty()) bad = reserve_output_for_recording(settings);
    if (!bad.empty()) return command_usage_error(command, bad);
    std::string error;
    const std::unique_ptr<TaskClock> clock = make_call_clock(settings);
    const std::unique_ptr<Call> call = make_call(settings, *clock);
    const bool ran = call->run(&error);
    int status = call_status(command, *call, ran, error);
    std::string json_error;
    if (!settings.report_json.empty() &&
        !call->write_report_json(settings.report_json, status, ran ? "" : error, &json_error)) {
        fprintf(stderr, "dravik call: %s\n", json_error.c_str());
        if (status == 0) status = 1;
    }
    return status;
}

}  // namespace

Command register_call(CLI::App &dravik) {
    CLI::App *command = dravik.add_subcommand(
        "call",
        "run a call: capture, conditioning, cipher, network, mixing, playback\n"
        "Runs a call for a while: capture, echo cancellation, noise suppression, filtering,\n"
        "gain, rate conversion, encryption, a simulated network carrying remote speakers,\n"
        "decryption, mixing and playback. Without sound devices (or with --simulated) it\n"
        "runs on simulated devices whose capture hears playback.");
    auto s = std::make_shared<CallSettings>();
    const std::string frame_rule = "a frame is 10 or 20 ms";
    command->add_option("-d,--seconds", s->seconds, "length of the call, 0.1 to 86400 (default 5)")
        ->type_name("N")
        ->check(number(0.1, 86400.0));
    command->add_option("-C,--capture", s->capture_uid, "capture device (default: the system default)")
        ->type_name("UID");
    command->add_option("-P,--playback", s->playback_uid, "playback device (default: the system default)")
        ->type_name("UID");
    command->add_flag("--simulated", s->simulated, "use simulated loopback devices");
    command
        ->add_option("--sim-speed", s->sim_speed,
                     "run the simulated devices' clock N times faster than real time, 1 to 64 (default 1)")
        ->type_name("N")
        ->check(whole_number(1, 64));
    command
        ->add_option("-r,--device-rate", s->device_rate, "device sample rate, 8000 to 192000 (default 48000)")
        ->type_name("HZ")
        ->check(whole_number(8000, 192000) & multiple_of(50, frame_rule));
    command
        ->add_option("--network-rate", s->network_rate, "network sample rate, 8000 to 48000 (default 16000)")
        ->type_name("HZ")
        ->check(whole_number(8000, 48000) & multiple_of(50, frame_rule));
    command
        ->add_option(
            "--frame", s->frame_ms,
            "frame length in ms: 10 or 20 (default 20); also the packets' (one frame each), and with 10 "
            "the rates must be multiples of 100")
        ->type_name("MS")
        ->check(one_of({"10", "20"}));
    command
        ->add_option("--period", s->period,
                     "device period in frames, 16 to 512 (default 256: 5.3 ms at 48 kHz)")
        ->type_name("FRAMES")
        ->check(whole_number(16, 512));
    command
        ->add_option("-k,--key-file", s->key_file,
                     "file holding the AES key as 32, 48 or 64 hex digits (default: a fresh random 128-bit "
                     "key)")
        ->type_name("PATH");
    command->add_option("-n,--speakers", s->speakers, "synthetic remote speakers, 0 to 8 (default 2)")
        ->type_name("N")
        ->check(whole_number(0, 8));
    command->add_option("--speaker", s->speaker_files, "a remote speaker reading a sound file (repeatable)")
        ->type_name("FILE")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command->add_option("--loss", s->loss_percent, "downlink packet loss in percent, 0 to 100")
        ->type_name("PCT")
        ->check(number(0.0, 100.0));
    command
        ->add_option("--uplink-loss", s->uplink_loss_percent,
                     "loss of this endpoint's packets on the way to the simulated speakers, in percent, 0 "
                     "to 100")
        ->type_name("PCT")
        ->check(number(0.0, 100.0));
    command
        ->add_option("--reorder", s->reorder_percent,
                     "downlink packets held back a frame and a half, in percent, 0 to 100")
        ->type_name("PCT")
        ->check(number(0.0, 100.0));
    command->add_option("--duplicate", s->duplicate_percent, "downlink packets delivered twice, in percent")
        ->type_name("PCT")
        ->check(number(0.0, 100.0));
    command
        ->add_option("--delay", s->delay_ms,
                     "one-way delay of the simulated links, 0 to 2000 ms (default 20)")
        ->type_name("MS")
        ->check(number(0.0, 2000.0));
    command
        ->add_option("--jitter", s->jitter_ms,
                     "downlink jitter: each packet delayed up to this much more, 0 to 2000 ms (default 0)")
        ->type_name("MS")
        ->check(number(0.0, 2000.0));
    command
        ->add_option("--speaker-drift", s->speaker_drift_ppm,
                     "offset of a remote speaker's clock in ppm, -10000 to 10000 (repeatable: the first for "
                     "the first speaker, and so on)")
        ->type_name("PPM")
        ->check(number(-10000.0, 10000.0))
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command
        ->add_option("--speaker-frame", s->network.speaker_frame_ms,
                     "frame length in ms of the remote speakers' packets: 10 or 20 (default: the call's)")
        ->type_name("MS")
        ->check(one_of({"10", "20"}));
    command
        ->add_option("--speaker-hangup", s->speaker_hang_up_s,
                     "a simulated speaker hangs up (an RTCP BYE) after S seconds of call, 0 to 86400 "
                     "(repeatable: the first for the first speaker, and so on)")
        ->type_name("S")
        ->check(number(0.0, 86400.0))
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command->add_flag("--virtual-time", s->virtual_time,
                      "run the whole call on one virtual clock (with --simulated): no thread and no sleep, "
                      "and for a --seed the same recording and report on every run");
    command
        ->add_option(
            "-o,--record", s->record,
            "write the mix of the remote speakers; the format follows the name (wav, flac, ogg, au, raw); "
            "'-': AU on standard output, the report then on standard error")
        ->type_name("FILE");
    add_echo_cancel_option(command, &s->echo);
    command->add_flag_callback(
        "--no-echo-cancel", [s] { s->echo = EchoMode::kOff; },
        "leave out echo cancellation (--echo-cancel off)");
    command->add_flag_callback(
        "--no-denoise", [s] { s->chain.denoise = false; }, "leave out noise suppression");
    command
        ->add_option_function<std::string>(
            "--highpass", [s](const std::string &text) { parse_filter_setting(text, &s->chain.highpass); },
            "Butterworth high-pass on the captured voice: corner in Hz and an even order, 2 to 8 (default "
            "100:2; 0: off)")
        ->type_name("HZ[:ORDER]")
        ->check(filter_setting_check(true));
    command
        ->add_option("-g,--gain", s->chain.gain_db,
                     "gain on the captured voice in decibels of amplitude, -60 to 60 (default 0)")
        ->type_name("DB")
        ->check(number(-60.0, 60.0));
    command
        ->add_option("--resampler", s->resampler.kind,
                     "rate conversion: speex (default) or spline (the library's own, behind a low-pass)")
        ->type_name("speex|spline")
        ->transform(resampler_names());
    command->add_option("--quality", s->resampler.quality, "speex resampler quality, 0 to 10 (default 3)")
        ->type_name("N")
        ->check(whole_number(0, 10));
    command->add_option("--seed", s->seed, "seed of the network's randomness (default 1)")
        ->type_name("N")
        ->check(whole_number(0, 2147483647));
    command->add_flag("-q,--quiet", s->quiet, "no live status line");
    command
        ->add_option("--report-json", s->report_json,
                     "write the final report as JSON to FILE too, however the call ends (peers with their "
                     "state, streams, RTCP figures, rejections, devices, echo)")
        ->type_name("FILE");
    command
        ->add_option("--reconnect", s->reconnect_seconds,
                     "after the sound devices or the sound server go away, try to reopen them for up to S "
                     "seconds, 0 to 600 (default 5; 0: the call ends at once, with status 3)")
        ->type_name("S")
        ->check(number(0.0, 600.0));
    add_network_options(*command, &s->network);
    return Command{command, [command, s] { return run_call_command(*command, *s); }};
}
