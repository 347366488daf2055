// The two pure helpers of statistics mode.
//
// static_block must hand each thread exactly the elements that the warm-up's
// `#pragma omp parallel for schedule(static)` hands it, or the kernels would
// time blocks that another thread's cache was warmed for. The reference here
// is not a formula but the OpenMP runtime itself: the loop below has the
// warm-up's form and records which thread ran each element.
//
// summarize_samples is checked against sets whose median, mean and
// coefficient of variation are worked out by hand.
#include <math.h>
#include <omp.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sample_summary.h"
#include "static_block.h"

namespace {

// ---------------------------------------------------------------------------
// static_block against the runtime's static schedule

struct split_case {
    const char *name;
    uint64_t n;
    int threads;
};

const split_case split_cases[] = {
    {"one_element_eight_threads", 1, 8},
    {"no_elements", 0, 4},
    {"fewer_elements_than_threads", 3, 8},
    {"one_element_short_of_the_team", 7, 8},
    {"one_element_each", 8, 8},
    {"one_left_over", 9, 8},
    {"all_but_one_left_over", 15, 8},
    {"two_each", 16, 8},
    {"single_thread", 5, 1},
    {"single_thread_single_element", 1, 1},
    {"two_elements_three_threads", 2, 3},
    {"ten_over_three", 10, 3},
    {"eleven_over_three", 11, 3},
    {"prime_over_seven", 101, 7},
    {"thousand_over_sixteen", 1000, 16},
    {"one_short_of_a_multiple", 1023, 64},
    {"team_one_larger_than_n", 64, 65},
    {"odd_team", 4099, 13},
};

// Which thread of a team of `threads` runs each of the n iterations, with
// the warm-up's loop form: the team size set beforehand, a 64-bit unsigned
// induction variable, the static schedule without a chunk size.
std::vector<int> owners_under_static_schedule(uint64_t n, int threads, int *team)
{
    std::vector<int> owner(n, -1);
    int size = 0;
    omp_set_dynamic(0);
    omp_set_num_threads(threads);
#pragma omp parallel
    {
#pragma omp single
        size = omp_get_num_threads();
    }
    *team = size;
#pragma omp parallel for schedule(static)
    for (uint64_t i = 0; i < n; i++)
        owner[i] = omp_get_thread_num();
    return owner;
}

class static_block_split : public ::testing::TestWithParam<split_case> {};

TEST_P(static_block_split, matches_the_runtime)
{
    const split_case &c = GetParam();
    int team = 0;
    std::vector<int> owner = owners_under_static_schedule(c.n, c.threads, &team);
    if (team != c.threads)
        GTEST_SKIP() << "the OpenMP runtime gave a team of " << team << " instead of " << c.threads
                     << " (OMP_THREAD_LIMIT?)";

    uint64_t total = 0;
    for (int t = 0; t < c.threads; t++) {
        SCOPED_TRACE("thread " + std::to_string(t));
        uint64_t begin = UINT64_MAX, count = UINT64_MAX;
        static_block(c.n, (uint64_t)c.threads, (uint64_t)t, &begin, &count);
        total += count;
        if (count == 0)
            continue;  // where an empty block begins does not matter
        ASSERT_LE(begin, c.n);
        ASSERT_LE(count, c.n - begin);
        for (uint64_t i = begin; i < begin + count; i++)
            ASSERT_EQ(owner[i], t) << "element " << i;
    }
    // Every element lies in some block: with the blocks disjoint (no element
    // has two owners) the counts add up to n exactly when they cover [0, n).
    EXPECT_EQ(total, c.n);
}

INSTANTIATE_TEST_SUITE_P(cases, static_block_split, ::testing::ValuesIn(split_cases),
                         [](const ::testing::TestParamInfo<split_case> &info) { return std::string(info.param.name); });

// Sizes no loop can run through: the blocks still tile [0, n) in thread
// order, each within one element of the others and the larger ones first, and
// no product in the arithmetic wraps around.
struct large_split_case {
    const char *name;
    uint64_t n, threads;
};

const large_split_case large_split_cases[] = {
    {"largest_size_largest_team", UINT64_MAX, 4096},
    {"largest_size_three_threads", UINT64_MAX, 3},
    {"just_over_a_multiple", (1ull << 40) + 3, 4096},
    {"exact_multiple", 1ull << 52, 4096},
};

class static_block_large : public ::testing::TestWithParam<large_split_case> {};

TEST_P(static_block_large, tiles_the_range_in_order)
{
    const large_split_case &c = GetParam();
    uint64_t next = 0;
    uint64_t smallest = UINT64_MAX, largest = 0;
    for (uint64_t t = 0; t < c.threads; t++) {
        uint64_t begin, count;
        static_block(c.n, c.threads, t, &begin, &count);
        ASSERT_EQ(begin, next) << "thread " << t;
        ASSERT_GE(count, c.n / c.threads) << "thread " << t;
        ASSERT_LE(count, c.n / c.threads + 1) << "thread " << t;
        if (t > 0) {
            ASSERT_LE(count, largest) << "thread " << t << " has more than one before it";
        }
        smallest = count < smallest ? count : smallest;
        largest = count > largest ? count : largest;
        next = begin + count;
    }
    EXPECT_EQ(next, c.n);
    EXPECT_LE(largest - smallest, 1u);
}

INSTANTIATE_TEST_SUITE_P(cases, static_block_large, ::testing::ValuesIn(large_split_cases),
                         [](const ::testing::TestParamInfo<large_split_case> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// summarize_samples against figures worked out by hand. The coefficient of
// variation is the sample standard deviation (divisor count - 1) over the mean.

struct summary_case {
    const char *name;
    std::vector<double> values;
    double min, median, mean, max, cv;
};

const summary_case summary_cases[] = {
    // One sample has no spread.
    {"one_sample", {7e-9}, 7e-9, 7e-9, 7e-9, 7e-9, 0.0},
    {"equal_samples", {3.0, 3.0, 3.0}, 3.0, 3.0, 3.0, 3.0, 0.0},
    // Odd count: the middle value of the sorted samples, whatever the input order.
    {"odd_count_unsorted", {5.0, 1.0, 4.0, 2.0, 3.0}, 1.0, 3.0, 3.0, 5.0, 0.52704627669472988},  // sqrt(2.5) / 3
    // Mean 103/3, deviations -100/3, 197/3, -97/3: cv = sqrt(58218/9 / 2) / (103/3).
    {"odd_count_skewed", {1.0, 100.0, 2.0}, 1.0, 2.0, 103.0 / 3.0, 100.0, 1.6564427040792702},
    // Even count: the mean of the two middle values.
    {"even_count_unsorted", {4.0, 1.0, 3.0, 2.0}, 1.0, 2.5, 2.5, 4.0, 0.51639777949432231},  // sqrt(5/3) / 2.5
    {"two_samples", {3.0, 1.0}, 1.0, 2.0, 2.0, 3.0, 0.70710678118654757},  // sqrt(2) / 2
    {"even_count_with_ties", {2.0, 1.0, 2.0, 1.0}, 1.0, 1.5, 1.5, 2.0, 0.38490017945975052},  // sqrt(1/3) / 1.5
    // The textbook set: mean 5, squared deviations 32, sample variance 32/7.
    {"known_cv", {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}, 2.0, 4.5, 5.0, 9.0, 0.42761798705987943},
    // The same set in nanoseconds: the coefficient does not depend on the unit.
    {"known_cv_in_nanoseconds", {2e-9, 4e-9, 4e-9, 4e-9, 5e-9, 5e-9, 7e-9, 9e-9}, 2e-9, 4.5e-9, 5e-9, 9e-9,
     0.42761798705987943},
};

class summarize : public ::testing::TestWithParam<summary_case> {};

TEST_P(summarize, gives_the_hand_worked_figures)
{
    const summary_case &c = GetParam();
    std::vector<double> values = c.values;
    sample_summary s = summarize_samples(values.data(), (int)values.size());
    const double scale = c.max;
    EXPECT_DOUBLE_EQ(s.min, c.min);
    EXPECT_DOUBLE_EQ(s.max, c.max);
    EXPECT_NEAR(s.median, c.median, 1e-14 * scale);
    EXPECT_NEAR(s.mean, c.mean, 1e-14 * scale);
    EXPECT_NEAR(s.cv, c.cv, 1e-12);
    // The samples are left sorted, and none is lost or changed.
    std::vector<double> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(values, sorted);
}

INSTANTIATE_TEST_SUITE_P(cases, summarize, ::testing::ValuesIn(summary_cases),
                         [](const ::testing::TestParamInfo<summary_case> &info) { return std::string(info.param.name); });

}  // namespace
