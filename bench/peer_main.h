// main() of a benchmark program that records its peers' fixed configuration
// in the output's context (console header and JSON "context"), so that every
// report says how the peers were set up.
#ifndef DRAVIK_BENCH_PEER_MAIN_H
#define DRAVIK_BENCH_PEER_MAIN_H

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

inline int run_with_peers(int argc, char **argv,
                          const std::vector<std::pair<std::string, std::string>> &peers) {
    for (const auto &peer : peers) benchmark::AddCustomContext(peer.first, peer.second);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#endif
