#include "processor_check.h"

#include "build_profile.h"
#include "cpu_features.h"
#include "errors.h"

// Without the check the first AVX or FMA instruction would end the process
// with SIGILL.
void check_processor(void)
{
    char missing[64];
    if (cpu_features_missing(current_build_profile()->required_features, cpu_features_available(), missing,
                             sizeof missing)
        > 0)
        bail_out("This processor lacks %s, which this build needs", missing);
}
