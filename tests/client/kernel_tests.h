// Parameterised tests over a kernel table: one instance per entry, named by
// its instruction set and skipped where this processor lacks it.
#ifndef DRAVIK_TESTS_KERNEL_TESTS_H
#define DRAVIK_TESTS_KERNEL_TESTS_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "simd/kernel_table.h"

namespace dravik {
// Readable parameter values in test output.
template <class Fn>
void PrintTo(const Kernel<Fn> &kernel, std::ostream *os) {
    *os << simd_level_name(kernel.level);
}
}  // namespace dravik

namespace dravik_test {

template <class Fn>
class KernelTest : public testing::TestWithParam<dravik::Kernel<Fn>> {
   protected:
    void SetUp() override {
        if (!dravik::cpu_supports(this->GetParam().level))
            GTEST_SKIP() << "processor lacks these instructions";
    }
    Fn kernel() const { return this->GetParam().run; }
};

struct KernelName {
    template <class Param>
    std::string operator()(const testing::TestParamInfo<Param> &info) const {
        return dravik::simd_level_name(info.param.level);
    }
};

}  // namespace dravik_test

// One instance of every TEST_P of `suite` per entry of `table`.
#define DRAVIK_KERNEL_TESTS(suite, table) \
    INSTANTIATE_TEST_SUITE_P(Kernels, suite, testing::ValuesIn(table), dravik_test::KernelName())

#endif
