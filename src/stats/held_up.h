// Telling a sample in which one thread of a team was held up from one that
// shows the team's speed.
//
// A thread that finishes its calls much later than it has before, in samples
// of the same kernel and length, lost its core for a while (descheduled, a
// long interrupt, a virtual CPU that the host did not run), and the sample,
// which ends with the last thread, measures that wait instead of the kernel.
// Each thread is held to its own record, not to the team's: on a virtual
// machine some CPUs can be steadily slower than others (two of them sharing
// one physical core), and that is the machine's speed, not a passing
// disturbance.
#ifndef ROOFLINE_HELD_UP_H
#define ROOFLINE_HELD_UP_H

// A thread this many times later than its record was held up.
static const double held_up_ratio = 1.5;

// finish[t]: when thread t of a team of `team` finished its calls, counted
// from the sample's start; 0 for a thread that had no elements, which has no
// record. best[t]: each thread's earliest finish so far, updated here. With
// fresh, the record starts from this sample. Returns whether a thread
// finished more than held_up_ratio times later than its record.
bool held_up_sample(double *best, const double *finish, int team, bool fresh);

#endif
