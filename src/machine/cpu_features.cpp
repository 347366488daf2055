/*
 * Probes the processor into a mask of feature bits and turns masks into text through one name
 * table, so that a missing-feature report is just the naming of the bits left over.
 */
#include "cpu_features.h"

#include <stdio.h>

// Names come out in table order, not bit order: AVX2 (bit 2) precedes FMA3 (bit 1).
static const struct {
    unsigned bit;
    const char *name;
} feature_names[] = {
    {CPU_FEATURE_AVX, "AVX"},
    {CPU_FEATURE_AVX2, "AVX2"},
    {CPU_FEATURE_FMA3, "FMA3"},
    {CPU_FEATURE_AVX512F, "AVX-512F"},
};

unsigned cpu_features_available(void)
{
    // __builtin_cpu_supports reads CPUID and, for AVX and AVX-512F, also
    // checks that the operating system saves the 256-bit and the 512-bit and
    // mask registers (OSXSAVE and XCR0).
    __builtin_cpu_init();
    unsigned available = 0;
    if (__builtin_cpu_supports("avx"))
        available |= CPU_FEATURE_AVX;
    if (__builtin_cpu_supports("avx2"))
        available |= CPU_FEATURE_AVX2;
    if (__builtin_cpu_supports("fma"))
        available |= CPU_FEATURE_FMA3;
    if (__builtin_cpu_supports("avx512f"))
        available |= CPU_FEATURE_AVX512F;
    return available;
}

int cpu_feature_names(unsigned features, const char *separator, char *buf, size_t size)
{
    int count = 0;
    size_t used = 0;
    if (size > 0)
        buf[0] = '\0';
    for (const auto &feature : feature_names) {
        if (!(features & feature.bit))
            continue;
        // snprintf returns the untruncated length, so a cut-off name takes used to size or beyond
        // and stops further writes, while count still includes every later match.
        if (used < size) {
            int written = snprintf(buf + used, size - used, "%s%s", count ? separator : "", feature.name);
            if (written > 0)
                used += (size_t)written;
        }
        count++;
    }
    return count;
}

int cpu_features_missing(unsigned required, unsigned available, char *buf, size_t size)
{
    // Required 3 (AVX, FMA3) with available 1 (AVX) leaves 2: "FMA3", returning 1.
    return cpu_feature_names(required & ~available, " and ", buf, size);
}
