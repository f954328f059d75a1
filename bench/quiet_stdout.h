// Quiet: sends standard output to /dev/null while it lives, so that the
// sound library's messages do not mix with a benchmark's table.
#ifndef DRAVIK_BENCH_QUIET_STDOUT_H
#define DRAVIK_BENCH_QUIET_STDOUT_H

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <iostream>

class Quiet {
   public:
    Quiet() {
        std::cout.flush();
        fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    ~Quiet() {
        fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;

   private:
    int saved_ = -1;
};

#endif
