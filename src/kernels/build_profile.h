// What a program knows about the build of its kernel module. The values come
// from the build description, which compiles build_profile.cpp once per
// profile for the baseline instruction set, so the driver stays the same code
// in every program.
#ifndef ROOFLINE_BUILD_PROFILE_H
#define ROOFLINE_BUILD_PROFILE_H

#include <stddef.h>

#include "cpu_features.h"

struct build_profile {
    const char *name;            // one row of the profile table: "avx", "noopt", ..., "avx512_fma"
    int vector_width;            // binary64 values per vector instruction in the kernels
    bool fma_contraction;        // multiply-then-add fused into one rounding
    unsigned required_features;  // cpu_feature bits the kernels need
};

const struct build_profile *current_build_profile(void);

// "avx, 4 binary64 per vector instruction, separate multiply and add, needs AVX"
void describe_build_profile(const struct build_profile *p, char *buf, size_t size);

#endif
