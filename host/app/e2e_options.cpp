#include "app/e2e_options.h"

void add_e2e_options(CLI::App &command, NetworkSettings *net, const char *group) {
    command
        .add_option_function<std::string>(
            "--e2e", [net](const std::string &mode) { net->e2e_sframe = mode == "sframe"; },
            "end-to-end protection of every frame, inside the hop's --protect: sframe (AES-128-GCM under a "
            "key per sender from --key-file, named by its KID; a forwarding server sees only ciphertext) or "
            "none (default)")
        ->type_name("sframe|none")
        ->check(one_of({"sframe", "none"}))
        ->group(group);
}
