// The identity of one kernel build. The build description defines the
// ROOFLINE_PROFILE_* macros from the same call that sets the profile's
// compile options, so the two cannot drift apart.
#include "build_profile.h"

#include <stdio.h>

#if !defined(ROOFLINE_PROFILE_NAME) || !defined(ROOFLINE_PROFILE_VECTOR_WIDTH) \
    || !defined(ROOFLINE_PROFILE_FMA_CONTRACTION) || !defined(ROOFLINE_PROFILE_FEATURES)
#error "build_profile.cpp is compiled once per profile, with its ROOFLINE_PROFILE_* definitions"
#endif

const struct build_profile *current_build_profile(void)
{
    static const struct build_profile profile = {
        ROOFLINE_PROFILE_NAME,
        ROOFLINE_PROFILE_VECTOR_WIDTH,
        ROOFLINE_PROFILE_FMA_CONTRACTION != 0,
        ROOFLINE_PROFILE_FEATURES,
    };
    return &profile;
}

void describe_build_profile(const struct build_profile *p, char *buf, size_t size)
{
    char features[64];
    if (cpu_feature_names(p->required_features, " and ", features, sizeof features) == 0)
        snprintf(features, sizeof features, "baseline x86-64 only");
    snprintf(buf, size, "%s, %d binary64 per vector instruction, %s, needs %s", p->name, p->vector_width,
             p->fma_contraction ? "fused multiply-add" : "separate multiply and add", features);
}
