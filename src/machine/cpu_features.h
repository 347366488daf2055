// Processor features that a kernel build may need beyond baseline x86-64.
// This code is compiled for the baseline instruction set, so it runs on any
// x86-64 processor and can refuse a build before its first AVX instruction.
#ifndef ROOFLINE_CPU_FEATURES_H
#define ROOFLINE_CPU_FEATURES_H

#include <stddef.h>

enum cpu_feature {
    CPU_FEATURE_AVX = 1u << 0,
    CPU_FEATURE_FMA3 = 1u << 1,
    CPU_FEATURE_AVX2 = 1u << 2,
    CPU_FEATURE_AVX512F = 1u << 3,
};

// The features this processor and operating system make usable.
unsigned cpu_features_available(void);

// Writes the names of the features in `features` into buf, in a fixed order,
// joined by `separator`; returns how many there are.
int cpu_feature_names(unsigned features, const char *separator, char *buf, size_t size);

// Writes the names of the features in `required` that `available` lacks into
// buf, joined with " and " ("AVX", "FMA3", "AVX and FMA3"), in the order
// AVX, AVX2, FMA3, AVX-512F. Returns the
// number of missing features; with none missing, buf holds "".
int cpu_features_missing(unsigned required, unsigned available, char *buf, size_t size);

#endif
