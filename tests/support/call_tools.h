// What the tests of calls between endpoints share: a free loopback port, a
// key file, and figures read off a report.
#ifndef DRAVIK_TESTS_SUPPORT_CALL_TOOLS_H
#define DRAVIK_TESTS_SUPPORT_CALL_TOOLS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "support/temp_dir.h"

namespace test_support {

// Whether UDP port `port` of the loopback interface is free now.
inline bool udp_port_is_free(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return free;
}

// A UDP port on the loopback interface that is free now, for an endpoint to
// listen on. It lies below the kernel's ephemeral range (32768 and up by
// default): a port that the kernel gave out for port 0 could be given out
// again to any socket on the machine before the endpoint binds it, and the
// endpoint would then fail to listen. Each test process starts at its own
// place in the range, so that tests running side by side rarely try the
// same ports.
inline int free_port() {
    constexpr int kFirst = 20000, kEnd = 32000;
    static int next = kFirst + static_cast<int>(getpid() % 1000) * 12;
    for (int tried = 0; tried < kEnd - kFirst; ++tried) {
        const int port = next;
        next = next + 1 < kEnd ? next + 1 : kFirst;
        if (udp_port_is_free(port)) return port;
    }
    return 0;
}

// A key file in `dir` that only its owner may read, as endpoints require.
inline std::string write_key(const TempDir &dir) {
    const std::string path = dir.file("call.key");
    FILE *f = fopen(path.c_str(), "w");
    fputs("8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0\n", f);
    fclose(f);
    chmod(path.c_str(), 0600);
    return path;
}

// The number after `label` on the first line that starts with `line_start`
// and holds `label`; -1 when there is none.
inline double number_after(const std::string &output, const std::string &line_start,
                           const std::string &label) {
    for (size_t at = 0; at < output.size();) {
        const size_t end = std::min(output.find('\n', at), output.size());
        const std::string line = output.substr(at, end - at);
        const size_t hit = line.find(label);
        if (line.compare(0, line_start.size(), line_start) == 0 && hit != std::string::npos)
            return atof(line.c_str() + hit + label.size());
        at = end + 1;
    }
    return -1;
}

}  // namespace test_support

#endif
