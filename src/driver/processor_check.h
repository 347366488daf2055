// The processor check: a build whose kernels need an instruction set the
// processor lacks refuses to run instead of dying on an illegal instruction.
#ifndef ROOFLINE_PROCESSOR_CHECK_H
#define ROOFLINE_PROCESSOR_CHECK_H

// Refuses, through bail_out, to run on a processor that lacks an
// instruction-set extension this build's kernels need.
void check_processor(void);

#endif
