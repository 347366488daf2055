// The driver's two refusals that are pure functions: naming the processor
// features a kernel build needs but the processor lacks, and deciding whether
// the arrays fit in memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "cpu_features.h"
#include "memory_limit.h"

namespace {

const unsigned avx = CPU_FEATURE_AVX;
const unsigned fma3 = CPU_FEATURE_FMA3;

struct missing_case {
    const char *what;
    unsigned required, available;
    int count;
    const char *names;
};

const missing_case missing_cases[] = {
    {"nothing required, nothing available", 0, 0, 0, ""},
    {"nothing required, everything available", 0, avx | fma3, 0, ""},
    {"AVX required and present", avx, avx, 0, ""},
    {"AVX required and present with more", avx, avx | fma3, 0, ""},
    {"AVX required, only FMA3 present", avx, fma3, 1, "AVX"},
    {"AVX required, nothing present", avx, 0, 1, "AVX"},
    {"both required, only FMA3 missing", avx | fma3, avx, 1, "FMA3"},
    {"both required, only AVX missing", avx | fma3, fma3, 1, "AVX"},
    {"both required, both missing", avx | fma3, 0, 2, "AVX and FMA3"},
    {"both required and present", avx | fma3, avx | fma3, 0, ""},
    {"FMA3 required, nothing present", fma3, 0, 1, "FMA3"},
};

TEST(CpuFeaturesMissing, NamesEachRequiredFeatureThatIsNotAvailable)
{
    for (const missing_case &c : missing_cases) {
        SCOPED_TRACE(c.what);
        char buf[64];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(cpu_features_missing(c.required, c.available, buf, sizeof buf), c.count);
        EXPECT_STREQ(buf, c.names);
    }
}

TEST(CpuFeaturesMissing, ShortBufferHoldsATerminatedPrefixAndNothingBeyond)
{
    const std::string full = "AVX and FMA3";
    for (size_t size = 0; size <= full.size() + 1; size++) {
        SCOPED_TRACE("buffer of " + std::to_string(size) + " bytes");
        char buf[32];
        std::memset(buf, '#', sizeof buf);
        // The count does not depend on how much of the text fits.
        EXPECT_EQ(cpu_features_missing(avx | fma3, 0, buf, size), 2);
        for (size_t i = size; i < sizeof buf; i++)
            ASSERT_EQ(buf[i], '#') << "byte " << i << " written";
        if (size > 0) {
            const void *end = std::memchr(buf, '\0', size);
            ASSERT_NE(end, nullptr) << "not terminated within the buffer";
            EXPECT_EQ(std::string(buf), full.substr(0, size - 1));
        }
    }
}

struct fit_case {
    const char *what;
    uint64_t n, count, memory;
    bool fits;
};

const uint64_t max = UINT64_MAX;

const fit_case fit_cases[] = {
    {"three arrays fill memory exactly", 1000, 3, 24000, true},
    {"one byte short", 1000, 3, 23999, false},
    {"one array in the same memory", 1000, 1, 24000, true},
    {"no elements", 0, 3, 1, true},
    {"n * 8 wraps to 0", UINT64_C(1) << 61, 1, max, false},
    {"n * 8 just below the wrap", (UINT64_C(1) << 61) - 1, 1, max, true},
    // 768614336404564651 * 24 = 2^64 + 8: the product wraps to 8 bytes.
    {"n * 8 fits, times 3 wraps to a small number", UINT64_C(768614336404564651), 3, 1000000, false},
    {"n * 24 just below the wrap", max / 24, 3, max, true},
    {"n * 8 = 2^63, times 3 wraps", UINT64_C(1) << 60, 3, max, false},
    {"unknown memory accepts what would wrap", UINT64_C(1) << 61, 3, 0, true},
    {"unknown memory accepts any size", 1000, 3, 0, true},
};

TEST(ArraysFitInMemory, ComparesTheTotalWithoutOverflow)
{
    for (const fit_case &c : fit_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(arrays_fit_in_memory(c.n, c.count, c.memory), c.fits)
            << "n=" << c.n << " count=" << c.count << " memory=" << c.memory;
    }
}

}  // namespace
