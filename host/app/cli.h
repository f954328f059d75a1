// The command line of the dravik host, on CLI11: each command declares its
// subcommand and options in its own file (register_<command> in commands.h);
// the helpers here give every command the same checks, messages and exit
// statuses: 0 success, 1 failure (unreadable file, unknown device, ...), 2
// bad usage, whichever check finds it.
#ifndef DRAVIK_HOST_APP_CLI_H
#define DRAVIK_HOST_APP_CLI_H

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "voice/echo_path.h"

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Sets up the help of `app` and of the subcommands added after it: usage
// first, lower-case headings, and in a list of commands only the first line
// of each command's description, and in a command's own help the rest.
void use_host_help(CLI::App &app);

// Accepts a whole number from `min` to `max`; the message says so.
CLI::Validator whole_number(long min, long max);
// Accepts a finite number from `min` to `max`.
CLI::Validator number(double min, double max);
// Accepts a whole number that is a multiple of `step`; `why` ends the message.
CLI::Validator multiple_of(long step, const std::string &why);

// Accepts a filter as HZ or HZ:ORDER (see parse_filter_setting); 0 Hz (off)
// only with `allow_off`.
CLI::Validator filter_setting_check(bool allow_off);
// Turns "speex" or "spline" into the ResamplerKind option's value.
CLI::Validator resampler_names();
// Accepts one of `names` (exactly as written).
CLI::Validator one_of(const std::vector<std::string> &names);
// "a, b or c".
std::string choice_list(const std::vector<std::string> &names);

// Accepts a UDP endpoint: HOST:PORT, with HOST a dotted IPv4 address of four
// numbers, an IPv6 address in brackets ([::1]:5000) or a host name, and PORT
// from 1 to 65535. With `listen`, HOST may be left out (PORT alone) and PORT
// may be 0 (any port). Shorthand IPv4 forms (198.18.0, 0x7f.1) are refused:
// the resolver would take them for another address.
CLI::Validator endpoint_address(bool listen);
// Accepts the name of one of the host's sound file formats.
CLI::Validator sound_format_check();

// Declares `--echo-cancel MODE` (host, front or off) on `command`, into `mode`.
void add_echo_cancel_option(CLI::App *command, EchoMode *mode);

// Prints "dravik <command>: <message>" on stderr and returns kExitFailure.
int command_failure(const CLI::App &command, const std::string &message);
// Prints "dravik <command>: <message>" and where to find the options on
// stderr, and returns kExitUsage: for bad arguments found after parsing.
int command_usage_error(const CLI::App &command, const std::string &message);

// The host's words for a failure CLI11 found in the arguments of `command`
// (the command that was being parsed, or the application itself), without
// the command's name: unknown options with the nearest valid name, unknown
// commands, values out of range or not among the choices, missing values,
// options given twice, arguments left over.
std::string parse_error_text(const CLI::App &command, const CLI::ParseError &error);

// `text` as a JSON string, quoted: quotation marks, backslashes and control
// characters escaped; other bytes (UTF-8 included) as they are.
std::string json_string(const std::string &text);

// The text of a number as the messages show it (%g).
std::string number_text(double value);

#endif
