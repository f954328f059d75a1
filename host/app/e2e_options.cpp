#include "app/e2e_options.h"

void add_e2e_options(CLI::App &command, NetworkSettings *net, const char *group) {
    command
        .add_option_function<std::string>(
            "--e2e", [net](const std::string &mode) { net->e2e_sframe = mode == "sframe"; },
            "end-to-end protection of every frame: sframe (AES-128-GCM under a key per sender, named by "
            "its KID; a forwarding server sees only ciphertext) or none (default)")
        ->type_name("sframe|none")
        ->check(one_of({"sframe", "none"}))
        ->group(group);
    command
        .add_option_function<std::string>(
            "--protect", [net](const std::string &mode) { net->plain_hop = mode == "none"; },
            "protection of each hop: dravik (default) or none (RTP headers may be rewritten on the way; "
            "needs --e2e sframe)")
        ->type_name("dravik|none")
        ->check(one_of({"dravik", "none"}))
        ->group(group);
}
