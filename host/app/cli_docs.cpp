#include "app/cli_docs.h"

#include <string>
#include <vector>

#include "app/dravik_app.h"

namespace {

std::vector<const CLI::App *> commands_of(const CLI::App &app) {
    return app.get_subcommands([](const CLI::App *) { return true; });
}

std::vector<const CLI::Option *> named_options(const CLI::App &app, bool general) {
    std::vector<const CLI::Option *> options;
    for (const CLI::Option *o : app.get_options())
        if (!o->get_positional() && (o->get_group() == kGeneralGroup) == general) options.push_back(o);
    return options;
}

bool takes_value(const CLI::Option &option) { return option.get_items_expected_max() > 0; }

// Text as roff shows it: backslashes and hyphens escaped, and no line that
// starts with a control character.
std::string roff(const std::string &text) {
    std::string out;
    bool line_start = true;
    for (const char c : text) {
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        line_start = c == '\n';
    }
    return out;
}

std::string option_heading(const CLI::Option &option) {
    std::string names;
    for (const std::string &n : option.get_snames())
        names += (names.empty() ? "" : ", ") + ("\\fB\\-" + n + "\\fR");
    for (const std::string &n : option.get_lnames())
        names += (names.empty() ? "" : ", ") + ("\\fB\\-\\-" + roff(n) + "\\fR");
    if (takes_value(option) && !option.get_type_name().empty())
        names += " \\fI" + roff(option.get_type_name()) + "\\fR";
    return names;
}

std::string man_options(const std::vector<const CLI::Option *> &options) {
    std::string out;
    for (const CLI::Option *o : options)
        out += ".TP\n" + option_heading(*o) + "\n" + roff(o->get_description()) + "\n";
    return out;
}

std::string man_command(const CLI::App &command) {
    const std::string &text = command.get_description();
    const size_t details = text.find('\n');
    std::string out = ".SS \"dravik " + command.get_name() + "\"\n";
    std::string usage = "\\fBdravik " + command.get_name() + "\\fR [\\fIoptions\\fR]";
    std::string arguments;
    for (const CLI::Option *o : command.get_options()) {
        if (!o->get_positional()) continue;
        usage += " \\fI" + roff(o->get_name()) + "\\fR";
        arguments += ".TP\n\\fI" + roff(o->get_name()) + "\\fR\n" + roff(o->get_description()) + "\n";
    }
    out += usage + "\n.br\n" + roff(text.substr(0, details)) + ".\n";
    if (details != std::string::npos) out += ".PP\n" + roff(text.substr(details + 1)) + "\n";
    return out + arguments + man_options(named_options(command, false));
}

const char kManTail[] =
    ".SH \"EXIT STATUS\"\n"
    ".TP\n0\nsuccess\n"
    ".TP\n1\nfailure: a file that cannot be read or written, an unknown device, devices that fail\n"
    ".TP\n2\nbad usage: an unknown option or command, a value out of range or not among the choices, "
    "a missing value, an argument left over, options that do not go together\n"
    ".TP\n3\na call whose sound devices went away and did not come back\n"
    ".TP\n4\na call with peers none of which was heard (no authentic datagram came from any)\n"
    ".TP\n128+N\nended by signal N (a call ended by SIGINT or SIGTERM still prints its report)\n"
    ".SH ENVIRONMENT\n"
    ".TP\n\\fBDRAVIK_AUDIO_PROVIDER\\fR\n"
    "pulse, alsa or simulated: the device provider (\\fB\\-\\-provider\\fR overrides it); any other name is "
    "refused\n"
    ".TP\n\\fBDRAVIK_SOUND_LOG\\fR\n"
    "stdout, stderr or off: where the sound library's messages go. Unset, dravik sends them to standard "
    "error at the info and debug levels and nowhere at warning and error.\n"
    ".SH FILES\n"
    "Sound files are read in any format libsndfile reads, from pipes too (\\fB\\-\\fR: standard input). A "
    "recording to \\fB\\-\\fR is AU, 16\\-bit PCM, on standard output.\n"
    ".SH \"SEE ALSO\"\n"
    "The README of the dravik sources.\n";

std::string joined(const std::vector<std::string> &list, const char *separator) {
    std::string out;
    for (const std::string &w : list) out += (out.empty() ? "" : separator) + w;
    return out;
}

std::vector<std::string> option_words(const std::vector<const CLI::Option *> &options) {
    std::vector<std::string> out;
    for (const CLI::Option *o : options) {
        for (const std::string &n : o->get_lnames()) out.push_back("--" + n);
        for (const std::string &n : o->get_snames()) out.push_back("-" + n);
    }
    return out;
}

// The case branch completing the value of `option`, in command `prefix`.
std::string value_branch(const std::string &prefix, const CLI::Option &option) {
    std::string patterns;
    for (const std::string &w : option_words({&option}))
        patterns += (patterns.empty() ? "" : "|") + prefix + w;
    const std::string type = option.get_type_name();
    std::string reply = "return 0";
    if (type.find('|') != std::string::npos) {
        std::string choices = type;
        for (char &c : choices)
            if (c == '|') c = ' ';
        reply = "COMPREPLY=($(compgen -W \"" + choices + "\" -- \"$cur\")); return 0";
    } else if (type == "FILE" || type == "PATH") {
        reply = "COMPREPLY=($(compgen -f -- \"$cur\")); return 0";
    }
    return "        " + patterns + ") " + reply + " ;;\n";
}

bool has_positionals(const CLI::App &command) {
    for (const CLI::Option *o : command.get_options())
        if (o->get_positional()) return true;
    return false;
}

}  // namespace

std::string man_page(const CLI::App &dravik, const std::string &version) {
    std::string out = ".TH DRAVIK 1 \"\" \"dravik " + roff(version) + "\" \"User Commands\"\n";
    out += ".SH NAME\ndravik \\- " + roff("a host for the dravik audio libraries") + "\n";
    out +=
        ".SH SYNOPSIS\n\\fBdravik\\fR [\\fIgeneral options\\fR] \\fICOMMAND\\fR [\\fIoptions\\fR] "
        "[\\fIarguments\\fR]\n";
    out += ".SH DESCRIPTION\n" + roff(dravik.get_description()) + "\n";
    out += ".SH \"GENERAL OPTIONS\"\nThese go before or after the command's name.\n" +
           man_options(named_options(dravik, true)) + man_options(named_options(dravik, false));
    out += ".SH COMMANDS\n";
    for (const CLI::App *command : commands_of(dravik)) out += man_command(*command);
    return out + kManTail;
}

std::string bash_completion(const CLI::App &dravik) {
    std::vector<std::string> names;
    for (const CLI::App *command : commands_of(dravik)) names.push_back(command->get_name());
    const std::vector<const CLI::Option *> general = named_options(dravik, true);
    std::string out =
        "# bash completion for dravik, generated from its command line.\n"
        "_dravik() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= i\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        case ${COMP_WORDS[i]} in " +
        joined(names, "|") +
        ") command=${COMP_WORDS[i]}; break ;; esac\n"
        "    done\n"
        "    case $command:$prev in\n";
    for (const CLI::Option *o : general)
        if (takes_value(*o)) out += value_branch("*:", *o);
    for (const CLI::App *command : commands_of(dravik))
        for (const CLI::Option *o : named_options(*command, false))
            if (takes_value(*o)) out += value_branch(command->get_name() + ":", *o);
    out += "    esac\n    case $command in\n";
    const std::string general_words = joined(option_words(general), " ");
    out += "        '') COMPREPLY=($(compgen -W \"" + joined(names, " ") + " " + general_words + " " +
           joined(option_words(named_options(dravik, false)), " ") + "\" -- \"$cur\")) ;;\n";
    for (const CLI::App *command : commands_of(dravik)) {
        const std::string options =
            joined(option_words(named_options(*command, false)), " ") + " " + general_words;
        const std::string files = has_positionals(*command) ? "COMPREPLY=($(compgen -f -- \"$cur\"))" : ":";
        out += "        " + command->get_name() + ") if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"" +
               options + "\" -- \"$cur\")); else " + files + "; fi ;;\n";
    }
    out += "    esac\n}\ncomplete -F _dravik dravik\n";
    return out;
}
