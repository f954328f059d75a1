// dravik_docs KIND OUT: writes dravik's man page (KIND man) or its bash
// completion (KIND bash) to OUT, from the same definitions as the binary.
#include <stdio.h>
#include <string.h>

#include <string>

#include "app/cli_docs.h"
#include "app/dravik_app.h"
#include "app/version.h"

int main(int argc, char **argv) {
    if (argc != 3 || (strcmp(argv[1], "man") != 0 && strcmp(argv[1], "bash") != 0)) {
        fprintf(stderr, "usage: dravik_docs man|bash OUT\n");
        return 2;
    }
    CLI::App app;
    GeneralOptions general;
    build_dravik(app, &general);
    const std::string text =
        strcmp(argv[1], "man") == 0 ? man_page(app, DRAVIK_HOST_VERSION) : bash_completion(app);
    FILE *out = fopen(argv[2], "w");
    if (!out) {
        perror(argv[2]);
        return 1;
    }
    const bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
    return fclose(out) == 0 && written ? 0 : 1;
}
