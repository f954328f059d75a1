// The whole command line of dravik: its commands and the general options
// every command takes. main() parses and runs it; the build's documentation
// generator (man page, bash completion) reads the same definitions.
#ifndef DRAVIK_HOST_APP_DRAVIK_APP_H
#define DRAVIK_HOST_APP_DRAVIK_APP_H

#include <string>
#include <vector>

#include "app/cli.h"
#include "app/commands.h"

// Options taken before or after the command's name; they fill this, which
// must outlive the application.
struct GeneralOptions {
    std::string log_level;  // empty: info, or debug with `verbose`
    bool verbose = false;
    std::string provider;  // empty: DRAVIK_AUDIO_PROVIDER, else the platform's choice
};

// The option group the general options show under in every command's help.
extern const char kGeneralGroup[];

// Declares the application on `app` (name, description, help, version), its
// general options and every command.
std::vector<Command> build_dravik(CLI::App &app, GeneralOptions *general);

// Before `command` (its name) runs, with no other thread started: sets the
// message level; refuses a provider name, from --provider or
// DRAVIK_AUDIO_PROVIDER, that names no provider; and, unless
// DRAVIK_SOUND_LOG says otherwise, sends the sound library's messages to
// standard error at info and debug, and nowhere at warning and error ('dravik
// devices', which lists the devices itself, shows them at debug only).
// Returns why the arguments are refused, or an empty text.
std::string apply_general_options(const GeneralOptions &general, const std::string &command);

#endif
