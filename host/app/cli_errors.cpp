// parse_error_text (cli.h): CLI11's failures in the host's words. CLI11
// reports most failures as text only; the option a failure names leads its
// message ("--rate: ..."), and the command keeps the arguments it could not
// place (remaining()), which is what the messages here are built from.
#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/cli.h"

namespace {

size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t replaced = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            diagonal = row[j];
            row[j] = std::min({replaced, row[j] + 1, row[j - 1] + 1});
        }
    }
    return row[b.size()];
}

// The candidate nearest to `typed`, when near enough to be a likely slip: a
// unique candidate that `typed` begins, or one within a third of its length
// in edits (at least 2).
std::string nearest(const std::string &typed, const std::vector<std::string> &candidates) {
    std::vector<std::string> extended;
    for (const std::string &c : candidates)
        if (c.size() > typed.size() && c.compare(0, typed.size(), typed) == 0) extended.push_back(c);
    if (extended.size() == 1) return extended.front();
    std::string best;
    size_t best_distance = std::max<size_t>(2, typed.size() / 3) + 1;
    for (const std::string &c : candidates) {
        const size_t d = edit_distance(typed, c);
        if (d < best_distance) {
            best_distance = d;
            best = c;
        }
    }
    return best;
}

std::vector<std::string> option_names(const CLI::App &command) {
    std::vector<std::string> names;
    for (const CLI::Option *option : command.get_options()) {
        if (option->get_positional()) continue;
        for (const std::string &n : option->get_lnames()) names.push_back("--" + n);
        for (const std::string &n : option->get_snames()) names.push_back("-" + n);
    }
    return names;
}

std::vector<std::string> command_names(const CLI::App &app) {
    std::vector<std::string> names;
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        names.push_back(sub->get_name());
    return names;
}

std::string with_suggestion(const std::string &message, const std::string &suggestion) {
    return suggestion.empty() ? message : message + "; did you mean '" + suggestion + "'?";
}

bool looks_like_option(const std::string &argument) {
    if (argument.size() < 2 || argument[0] != '-') return false;
    return !(isdigit(static_cast<unsigned char>(argument[1])) || argument[1] == '.');
}

std::string positional_names(const CLI::App &command) {
    std::string names;
    for (const CLI::Option *option : command.get_options())
        if (option->get_positional()) names += (names.empty() ? "" : " ") + option->get_name();
    return names;
}

// The first argument `command` could not place, in the words of `to`: the
// command, or the application above it when the argument came before the
// command's name.
std::string leftover_text(const CLI::App &command) {
    const CLI::App *to = &command;
    std::vector<std::string> left = command.remaining();
    if (left.empty() && command.get_parent()) left = (to = command.get_parent())->remaining();
    auto first = std::find_if(left.begin(), left.end(), [](const std::string &a) { return a != "--"; });
    if (first == left.end()) return "";
    const std::string &argument = *first;
    if (looks_like_option(argument)) {
        const std::string name = argument.substr(0, argument.find('='));
        const std::string where = to == &command ? "" : " before the command";
        return with_suggestion("unknown option '" + name + "'" + where, nearest(name, option_names(*to)));
    }
    if (!to->get_subcommands([](const CLI::App *) { return true; }).empty())
        return with_suggestion("unknown command '" + argument + "'", nearest(argument, command_names(*to)));
    const std::string takes = positional_names(*to);
    return "unexpected argument '" + argument + "'" +
           (takes.empty() ? " (it takes no arguments)" : " (it takes " + takes + ")");
}

// The option a message starts with ("--rate: ..."), or null.
const CLI::Option *named_option(const CLI::App &command, const std::string &message) {
    const size_t colon = message.find(':');
    if (colon == std::string::npos) return nullptr;
    const std::string name = message.substr(0, colon);
    for (const CLI::Option *option : command.get_options())
        if (option->get_name() == name || option->check_name(name)) return option;
    return nullptr;
}

std::string value_name(const CLI::Option &option) {
    const std::string type = option.get_type_name();
    return type.empty() ? "a value" : type;
}

std::string mismatch_text(const CLI::App &command, const std::string &message) {
    const CLI::Option *option = named_option(command, message);
    if (!option) return message;
    const std::string name = option->get_name();
    if (message.find("missing") != std::string::npos) return name + " wants a value: " + value_name(*option);
    if (message.find("At Most") != std::string::npos) return name + " is given more than once";
    return name + " wants one value: " + value_name(*option);
}

// "Could not convert: NAME = VALUE", "The value VALUE is not an allowed
// value for NAME" or "NAME: ...".
std::string conversion_text(const CLI::App &command, const std::string &message) {
    const std::string converting = "Could not convert: ", allowed = "is not an allowed value for ";
    std::string name = message.substr(0, message.find(':'));
    if (message.compare(0, converting.size(), converting) == 0)
        name = message.substr(converting.size(), message.find(" = ") - converting.size());
    else if (message.find(allowed) != std::string::npos)
        name = message.substr(message.find(allowed) + allowed.size());
    const CLI::Option *option = named_option(command, name + ":");
    if (!option) return message;
    if (option->get_expected_max() == 0) return option->get_name() + " is a flag and takes no value";
    return option->get_name() + " wants " + value_name(*option);
}

// "A requires B", "A excludes B".
std::string relation_text(const std::string &message) {
    for (const char *relation : {" requires ", " excludes "}) {
        const size_t at = message.find(relation);
        if (at == std::string::npos) continue;
        const std::string a = message.substr(0, at), b = message.substr(at + strlen(relation));
        return relation[1] == 'r' ? a + " needs " + b : a + " and " + b + " cannot be given together";
    }
    return message;
}

}  // namespace

std::string parse_error_text(const CLI::App &command, const CLI::ParseError &error) {
    const std::string message = error.what();
    if (dynamic_cast<const CLI::ExtrasError *>(&error)) {
        const std::string text = leftover_text(command);
        return text.empty() ? message : text;
    }
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&error)) return mismatch_text(command, message);
    if (dynamic_cast<const CLI::ConversionError *>(&error)) return conversion_text(command, message);
    if (dynamic_cast<const CLI::RequiresError *>(&error) || dynamic_cast<const CLI::ExcludesError *>(&error))
        return relation_text(message);
    if (dynamic_cast<const CLI::RequiredError *>(&error)) {
        if (message.compare(0, 12, "A subcommand") == 0) {
            const std::string text = leftover_text(command);
            return text.empty() ? "a command is required" : text;
        }
        return message;
    }
    return message;  // ValidationError: the host's validators wrote it
}
