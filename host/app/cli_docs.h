// The man page and the bash completion of dravik, written from the command
// line's own definitions (dravik_app.h) by the build.
#ifndef DRAVIK_HOST_APP_CLI_DOCS_H
#define DRAVIK_HOST_APP_CLI_DOCS_H

#include <string>

#include "app/cli.h"

// dravik(1) in roff (man's macros): synopsis, general options, each command
// with its description, arguments and options, exit statuses, environment.
std::string man_page(const CLI::App &dravik, const std::string &version);

// A bash completion script that defines _dravik and registers it for
// dravik: commands, each command's options, the choices of options whose
// value is one of a few names (type names such as "opus|l16"), and file
// names for FILE, PATH, IN and OUT. Plain bash, no bash-completion helpers.
std::string bash_completion(const CLI::App &dravik);

#endif
