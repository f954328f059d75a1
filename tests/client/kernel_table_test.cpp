// The dispatcher's choice from a kernel table: the last entry this processor
// supports, whatever the table holds after it.
#include "simd/kernel_table.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using dravik::Kernel;
using dravik::SimdLevel;

using Fn = int (*)();
int scalar() { return 0; }
int sse2() { return 1; }
int avx2() { return 2; }
int avx512() { return 3; }

int expected_best() {
    if (dravik::cpu_supports(SimdLevel::Avx512)) return 3;
    if (dravik::cpu_supports(SimdLevel::Avx2)) return 2;
    return dravik::cpu_supports(SimdLevel::Sse2) ? 1 : 0;
}

TEST(KernelTable, DispatcherTakesTheLastSupportedEntry) {
    const Kernel<Fn> all[] = {{SimdLevel::Scalar, scalar},
                              {SimdLevel::Sse2, sse2},
                              {SimdLevel::Avx2, avx2},
                              {SimdLevel::Avx512, avx512}};
    EXPECT_EQ(dravik::best_kernel(all)(), expected_best());
    const Kernel<Fn> up_to_avx2[] = {
        {SimdLevel::Scalar, scalar}, {SimdLevel::Sse2, sse2}, {SimdLevel::Avx2, avx2}};
    EXPECT_EQ(dravik::best_kernel(up_to_avx2)(), std::min(expected_best(), 2));
    const Kernel<Fn> no_sse2[] = {{SimdLevel::Scalar, scalar}, {SimdLevel::Avx2, avx2}};
    EXPECT_EQ(dravik::best_kernel(no_sse2)(), dravik::cpu_supports(SimdLevel::Avx2) ? 2 : 0);
    const Kernel<Fn> only_scalar[] = {{SimdLevel::Scalar, scalar}};
    EXPECT_EQ(dravik::best_kernel(only_scalar)(), 0);
}

}  // namespace
