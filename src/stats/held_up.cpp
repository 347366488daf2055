/*
 * Lowers each thread's record or tests the finish against it, in one pass.
 */
#include "held_up.h"

bool held_up_sample(double *best, const double *finish, int team, bool fresh)
{
    bool held_up = false;
    for (int t = 0; t < team; t++) {
        if (fresh || finish[t] < best[t]) {
            best[t] = finish[t];
            continue;
        }
        // Against a record of 2.0, a finish of 3.0 passes and 3.1 does not.
        if (best[t] > 0.0 && finish[t] > held_up_ratio * best[t])
            held_up = true;
    }
    return held_up;
}
