// Summary statistics of a set of timed samples.
#ifndef ROOFLINE_SAMPLE_SUMMARY_H
#define ROOFLINE_SAMPLE_SUMMARY_H

struct sample_summary {
    double min, median, mean, max;
    double cv;  // coefficient of variation: standard deviation over mean (0 for one sample)
};

// Summarises count > 0 values; sorts `values` in place.
struct sample_summary summarize_samples(double *values, int count);

#endif
