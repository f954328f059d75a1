// Three endpoints through an impaired network made in namespaces (40 +- 15 ms
// one-way delay, 5 % random loss; see impaired_call.sh): each endpoint hears
// both others, the frames it concealed or rebuilt from FEC match the loss
// injected on its way, and its playback never ran dry after the first
// second. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>
#include <math.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sound_samples.h"

namespace {

using test_support::read_samples;

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double tone_power(const std::vector<int16_t> &x, size_t begin, double hz, int rate) {
    const double w = 2.0 * M_PI * hz / rate;
    double s1 = 0, s2 = 0;
    for (size_t i = begin; i < x.size(); ++i) {
        const double s = x[i] + 2.0 * cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - 2.0 * cos(w) * s1 * s2;
}

// Sums the number before `label` over the stream lines of a report.
long sum_streams(const std::string &report, const std::string &label) {
    long sum = 0;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("peer ", 0) != 0) continue;
        const size_t hit = line.find(" " + label);
        if (hit == std::string::npos) continue;
        sum += atol(line.c_str() + line.rfind(' ', hit - 1) + 1);
    }
    return sum;
}

long after(const std::string &report, const std::string &label) {
    const size_t at = report.find(label);
    return at == std::string::npos ? -1 : atol(report.c_str() + at + label.size());
}

TEST(ImpairedNetwork, ThreeEndpointsHearEachOtherThroughDelayAndLoss) {
    char pattern[] = "/tmp/dravik-impaired-out-XXXXXX";
    const std::string out = mkdtemp(pattern);
    const std::string command = std::string("bash ") + IMPAIRED_SCRIPT + " " + DRAVIK_BINARY + " " + out +
                                " > " + out + "/script.log 2>&1";
    const int status = system(command.c_str());
    const std::string log = slurp(out + "/script.log");
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 77) {
        EXPECT_EQ(system(("rm -rf " + out).c_str()), 0);
        GTEST_SKIP() << log;
    }
    ASSERT_EQ(code, 0) << log;
    printf("%s", log.c_str());

    const double tones[] = {500.0, 800.0, 1250.0};
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE("endpoint " + std::to_string(i));
        const std::string report = slurp(out + "/e" + std::to_string(i) + ".out");
        const std::vector<int16_t> mix = read_samples(out + "/e" + std::to_string(i) + ".wav");
        ASSERT_GT(mix.size(), 16000u * 20);
        const double empty = tone_power(mix, 16000, 3100.0, 16000);
        for (int j = 1; j <= 3; ++j) {
            if (j == i) continue;
            const double db = 10 * log10(tone_power(mix, 16000, tones[j - 1], 16000) / (empty + 1e-9));
            EXPECT_GT(db, 20.0) << "endpoint " << j << "'s tone";
        }
        // Two streams of about 1500 frames: within 1 % of them.
        const long dropped = atol(slurp(out + "/e" + std::to_string(i) + ".drops").c_str());
        const long filled = sum_streams(report, "concealed") + sum_streams(report, "recovered by FEC");
        const long frames = sum_streams(report, "received") + sum_streams(report, "lost");
        EXPECT_GT(dropped, 0);
        EXPECT_LE(labs(filled - dropped), frames / 100) << report;
        EXPECT_EQ(after(report, "after the first second: "), 0) << report;
        EXPECT_EQ(sum_streams(report, "starved"), 0) << report;
        EXPECT_EQ(after(report, "rejected in all: "), 0) << report;
    }
    const std::string probe = slurp(out + "/probe1.out") + slurp(out + "/probe2.out");
    // Clicks whose stamp was lost on the way are heard but not paired; the
    // others give the figures.
    EXPECT_NE(probe.find(" median "), std::string::npos) << probe;
    EXPECT_EQ(system(("rm -rf " + out).c_str()), 0);
}

}  // namespace
