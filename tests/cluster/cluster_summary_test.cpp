// The arithmetic of a measurement on several ranks, on hand-made samples.
//
// The aggregate of a group is its bytes over its slowest member's time,
// sample by sample. The cases set that against the figure it replaces, the
// sum of each member's best, which overstates whenever the members' best
// samples are not the same sample.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_summary.h"
#include "sample_summary.h"

namespace
{

// ---------------------------------------------------------------------------
// slowest_per_sample

struct slowest_case {
    const char *name;
    std::vector<std::vector<double>> times;  // [rank][sample]
    std::vector<int> members;
    std::vector<double> slowest;
};

const slowest_case slowest_cases[] = {
    {"one_rank_is_itself", {{3, 1, 2}}, {0}, {3, 1, 2}},
    {"bests_in_different_samples", {{1, 2}, {2, 1}}, {0, 1}, {2, 2}},
    {"one_slow_rank_decides_every_sample", {{1, 1, 1}, {5, 6, 7}, {1, 1, 1}}, {0, 1, 2}, {5, 6, 7}},
    {"members_only", {{1, 1}, {9, 9}, {2, 3}}, {0, 2}, {2, 3}},
    {"members_in_any_order", {{1, 4}, {3, 2}}, {1, 0}, {3, 4}},
    {"equal_times", {{2, 2}, {2, 2}}, {0, 1}, {2, 2}},
};

class SlowestPerSample : public testing::TestWithParam<slowest_case>
{
};

// The case's samples laid out as the program gathers them: rank after rank,
// each with a stride longer than its own samples (the other kernels'), and
// the slowest of its members computed from them, with one guard value past
// the end.
std::vector<double> slowest_of(const slowest_case &c)
{
    const size_t samples = c.slowest.size(), stride = samples + 3;
    std::vector<double> laid(c.times.size() * stride, -1.0);
    for (size_t r = 0; r < c.times.size(); r++)
        for (size_t s = 0; s < samples; s++)
            laid[r * stride + s] = c.times[r][s];
    std::vector<double> out(samples + 1, -7.0);
    slowest_per_sample(laid.data(), stride, (int)samples, c.members.data(), (int)c.members.size(), out.data());
    return out;
}

TEST_P(SlowestPerSample, IsTheLongestMemberTimeOfEachSample)
{
    const slowest_case &c = GetParam();
    std::vector<double> out = slowest_of(c);
    EXPECT_EQ(out.back(), -7.0) << "written past the end";
    out.pop_back();
    EXPECT_EQ(out, c.slowest);
}

// The group's best rate from its slowest times is never above the sum of its
// members' best rates, and falls below it when their bests are apart.
TEST_P(SlowestPerSample, AggregateRateIsAtMostTheSumOfMemberRates)
{
    const slowest_case &c = GetParam();
    const double bytes = 1.0;  // per member
    double sum_of_bests = 0.0, sum_of_medians = 0.0;
    for (int m : c.members) {
        std::vector<double> mine = c.times[(size_t)m];
        struct sample_summary s = summarize_samples(mine.data(), (int)mine.size());
        sum_of_bests += bytes / s.min;
        sum_of_medians += bytes / s.median;
    }
    std::vector<double> slowest = slowest_of(c);
    slowest.pop_back();
    struct sample_summary all = summarize_samples(slowest.data(), (int)slowest.size());
    const double group_bytes = bytes * (double)c.members.size();
    EXPECT_LE(group_bytes / all.min, sum_of_bests * (1 + 1e-12));
    EXPECT_LE(group_bytes / all.median, sum_of_medians * (1 + 1e-12));
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowestPerSample, testing::ValuesIn(slowest_cases),
                         [](const testing::TestParamInfo<slowest_case> &i) { return std::string(i.param.name); });

TEST(SlowestPerSample, BestsApartOverstateTwice)
{
    // Two ranks of 1 byte: each is best (1 s) in a different sample, so the
    // sum of bests claims 2 B/s where the two together never did better
    // than 2 B in 2 s.
    const double times[] = {1, 2, 2, 1};
    const int members[] = {0, 1};
    double slowest[2];
    slowest_per_sample(times, 2, 2, members, 2, slowest);
    double best = slowest[0] < slowest[1] ? slowest[0] : slowest[1];
    EXPECT_EQ(2.0 / best, 1.0);
}

// ---------------------------------------------------------------------------
// start_skew

struct skew_case {
    const char *name;
    std::vector<double> starts, offsets;
    double skew;
};

const skew_case skew_cases[] = {
    {"one_rank", {5.0}, {0.0}, 0.0},
    {"same_clock_apart", {10.0, 10.5, 10.25}, {0.0, 0.0, 0.0}, 0.5},
    {"clocks_apart_starts_together", {10.0, 110.0}, {0.0, 100.0}, 0.0},
    {"clock_behind", {10.0, 9.0}, {0.0, -2.0}, 1.0},
    {"latest_first", {3.0, 1.0, 2.0}, {0.0, 0.0, 0.0}, 2.0},
};

class StartSkew : public testing::TestWithParam<skew_case>
{
};

TEST_P(StartSkew, IsTheLatestLessTheEarliestOnOneClock)
{
    const skew_case &c = GetParam();
    EXPECT_DOUBLE_EQ(start_skew(c.starts.data(), c.offsets.data(), (int)c.starts.size()), c.skew);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartSkew, testing::ValuesIn(skew_cases),
                         [](const testing::TestParamInfo<skew_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// mark_outliers

struct outlier_case {
    const char *name;
    std::vector<double> medians;
    double median_of_medians;  // NaN: none
    std::vector<bool> outlier;
};

const outlier_case outlier_cases[] = {
    {"alike", {10, 10, 10, 10}, 10, {false, false, false, false}},
    {"one_slow", {10, 10, 10, 5}, 10, {false, false, false, true}},
    {"just_below_the_share", {100, 100, 89.99}, 100, {false, false, true}},
    {"at_the_share", {100, 100, 90}, 100, {false, false, false}},
    {"fast_ones_are_no_outliers", {10, 10, 30}, 10, {false, false, false}},
    {"even_count_median_between", {8, 10, 12, 20}, 11, {true, false, false, false}},
    {"single", {7}, 7, {false}},
    {"half_slow", {1, 1, 10, 10}, 5.5, {true, true, false, false}},
    {"missing_figure_left_out", {NAN, 10, 10, 8}, 10, {false, false, false, true}},
    {"zero_left_out", {0, 10, 10}, 10, {false, false, false}},
    {"none_known", {NAN, 0}, NAN, {false, false}},
    {"empty", {}, NAN, {}},
};

class MarkOutliers : public testing::TestWithParam<outlier_case>
{
};

TEST_P(MarkOutliers, AreBelowTheShareOfTheMedianOfMedians)
{
    const outlier_case &c = GetParam();
    bool marks[8];
    for (bool &m : marks)
        m = true;
    double middle = -1.0;
    int count = mark_outliers(c.medians.data(), (int)c.medians.size(), &middle, marks);
    if (isnan(c.median_of_medians))
        EXPECT_TRUE(isnan(middle)) << middle;
    else
        EXPECT_DOUBLE_EQ(middle, c.median_of_medians);
    int expected = 0;
    for (size_t i = 0; i < c.outlier.size(); i++) {
        EXPECT_EQ(marks[i], c.outlier[i]) << "entry " << i;
        expected += c.outlier[i];
    }
    EXPECT_EQ(count, expected);
    EXPECT_TRUE(marks[c.medians.size()]) << "written past the end";
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkOutliers, testing::ValuesIn(outlier_cases),
                         [](const testing::TestParamInfo<outlier_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// format_cpu_list

struct cpu_list_case {
    const char *name;
    std::vector<int> cpus;
    size_t size;
    const char *text;
};

const cpu_list_case cpu_list_cases[] = {
    {"none", {}, 32, "none"},
    {"one", {3}, 32, "3"},
    {"range", {0, 1, 2, 3}, 32, "0-3"},
    {"pair_is_a_range", {4, 5}, 32, "4-5"},
    {"ranges_and_singles", {0, 1, 2, 3, 8, 10, 11}, 32, "0-3,8,10-11"},
    {"last_cpu", {CPU_SETSIZE - 1}, 32, "1023"},
    {"cut_short", {0, 2, 4, 6, 8}, 6, "0,2,4"},
    {"cut_inside_an_entry", {10, 12}, 4, "10,"},
};

class FormatCpuList : public testing::TestWithParam<cpu_list_case>
{
};

TEST_P(FormatCpuList, ListsRanges)
{
    const cpu_list_case &c = GetParam();
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : c.cpus)
        CPU_SET(cpu, &set);
    char buf[64];
    memset(buf, 'x', sizeof buf);
    format_cpu_list(&set, buf, c.size);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(buf[c.size], 'x') << "written past the buffer";
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatCpuList, testing::ValuesIn(cpu_list_cases),
                         [](const testing::TestParamInfo<cpu_list_case> &i) { return std::string(i.param.name); });

}  // namespace
