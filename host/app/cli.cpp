#include "app/cli.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>

#include "io/sound_file.h"
#include "voice/chain.h"

namespace {

bool parse_long(const std::string &text, long *out) {
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text.c_str(), &end, 10);
    if (errno || end == text.c_str() || *end) return false;
    *out = v;
    return true;
}

bool parse_double(const std::string &text, double *out) {
    char *end = nullptr;
    errno = 0;
    const double v = strtod(text.c_str(), &end);
    if (errno || end == text.c_str() || *end || !isfinite(v)) return false;
    *out = v;
    return true;
}

std::string lower_case(std::string text) {
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string command_path(const CLI::App &command) {
    std::string path = command.get_name();
    for (const CLI::App *up = command.get_parent(); up; up = up->get_parent())
        path = up->get_name() + " " + path;
    return path;
}

class HostFormatter : public CLI::Formatter {
   public:
    std::string make_help(const CLI::App *app, std::string name, CLI::AppFormatMode mode) const override {
        if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
        std::string help = make_usage(app, name);
        const std::string &text = app->get_description();
        const size_t details = app->get_parent() ? text.find('\n') : std::string::npos;
        if (!text.empty())
            help += "\n" + (details == std::string::npos ? text : text.substr(details + 1)) + "\n";
        help += make_positionals(app) + make_groups(app, mode) + make_subcommands(app, mode);
        if (!app->get_footer().empty()) help += "\n" + make_footer(app);
        return help;
    }
    std::string make_subcommand(const CLI::App *sub) const override {
        const std::string &text = sub->get_description();
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_name(), text.substr(0, text.find('\n')), get_column_width());
        return out.str();
    }
};

}  // namespace

void use_host_help(CLI::App &app) {
    auto formatter = std::make_shared<HostFormatter>();
    formatter->label("Usage", "usage");
    formatter->label("OPTIONS", "options");
    formatter->label("SUBCOMMAND", "command");
    formatter->label("REQUIRED", "");
    formatter->label("Positionals", "arguments");
    formatter->column_width(26);
    app.formatter(formatter);
    app.option_defaults()->group("options");
}

std::string number_text(double value) {
    char text[32];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

CLI::Validator whole_number(long min, long max) {
    return CLI::Validator(
        [min, max](std::string &text) -> std::string {
            long v = 0;
            if (parse_long(text, &v) && v >= min && v <= max) return "";
            return "wants a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                   ", not '" + text + "'";
        },
        "");
}

CLI::Validator number(double min, double max) {
    return CLI::Validator(
        [min, max](std::string &text) -> std::string {
            double v = 0;
            if (parse_double(text, &v) && v >= min && v <= max) return "";
            return "wants a number from " + number_text(min) + " to " + number_text(max) + ", not '" + text +
                   "'";
        },
        "");
}

CLI::Validator multiple_of(long step, const std::string &why) {
    return CLI::Validator(
        [step, why](std::string &text) -> std::string {
            long v = 0;
            if (parse_long(text, &v) && v % step == 0) return "";
            return "wants a multiple of " + std::to_string(step) + " Hz, not '" + text + "': " + why;
        },
        "");
}

CLI::Validator filter_setting_check(bool allow_off) {
    return CLI::Validator(
        [allow_off](std::string &text) -> std::string {
            FilterSetting filter;
            const std::string why = parse_filter_setting(text, &filter);
            if (!why.empty()) return why;
            if (!allow_off && !filter.on()) return "wants a frequency above 0 Hz, not '" + text + "'";
            return "";
        },
        "");
}

std::string choice_list(const std::vector<std::string> &names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

CLI::Validator one_of(const std::vector<std::string> &names) {
    return CLI::Validator(
        [names](std::string &text) -> std::string {
            if (std::find(names.begin(), names.end(), text) != names.end()) return "";
            return "wants " + choice_list(names) + ", not '" + text + "'";
        },
        "");
}

// The name becomes the enumerator's number, which CLI11 then stores.
CLI::Validator resampler_names() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            const std::map<std::string, ResamplerKind> names = {{"speex", ResamplerKind::kSpeex},
                                                                {"spline", ResamplerKind::kSpline}};
            const auto found = names.find(lower_case(text));
            if (found == names.end()) return "wants speex or spline, not '" + text + "'";
            text = std::to_string(static_cast<int>(found->second));
            return "";
        },
        "");
}

CLI::Validator sound_format_check() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            if (sound_format_named(text)) return "";
            return "wants one of " + sound_format_names() + ", not '" + text + "'";
        },
        "");
}

int command_failure(const CLI::App &command, const std::string &message) {
    fprintf(stderr, "%s: %s\n", command_path(command).c_str(), message.c_str());
    return kExitFailure;
}

int command_usage_error(const CLI::App &command, const std::string &message) {
    const std::string path = command_path(command);
    fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", path.c_str(), message.c_str(),
            path.c_str());
    return kExitUsage;
}

void add_echo_cancel_option(CLI::App *command, EchoMode *mode) {
    // The name becomes the enumerator's number, which CLI11 then stores.
    auto by_name = [](std::string &text) -> std::string {
        const std::map<std::string, EchoMode> names = {
            {"host", EchoMode::kHost}, {"front", EchoMode::kFront}, {"off", EchoMode::kOff}};
        const auto found = names.find(text);
        if (found == names.end()) return "wants host, front or off, not '" + text + "'";
        text = std::to_string(static_cast<int>(found->second));
        return "";
    };
    command
        ->add_option("--echo-cancel", *mode,
                     "echo canceller: host (speexdsp at the device rate, the echo delay measured; the "
                     "default), front (the library's echo_cancel, speexdsp at 8 kHz) or off")
        ->type_name("host|front|off")
        ->transform(CLI::Validator(by_name, ""));
}
