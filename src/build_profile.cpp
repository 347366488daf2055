// The identity of one kernel build. The build description defines the
// ROOFLINE_PROFILE_* macros from the same call that sets the profile's
// compile options, so the two cannot drift apart.
#include "build_profile.h"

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
