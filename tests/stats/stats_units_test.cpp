// The pure helpers of statistics mode.
//
// team_block splits the arrays among a team of threads on cache-line and
// page boundaries.
//
// held_up_sample tells a sample with a held-up thread from a team whose
// threads are steadily unequal, over sequences of samples.
//
// summarize_samples is checked against sets whose median, mean and
// coefficient of variation are worked out by hand.
//
// The text writers of the outputs must give well-formed UTF-8 and valid JSON
// strings and CSV cells whatever bytes a text holds; the placement module
// reads the runtime's verdict from its start-up warnings and writes places in
// the runtime's notation.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "held_up.h"
#include "placement.h"
#include "sample_summary.h"
#include "team_block.h"
#include "text_output.h"

// The placement module warns through the driver's message line; these tests
// never reach a warning.
const char *prog_name = "./roofline";
void warning(const char *fmt, ...)
{
    ADD_FAILURE() << "unexpected warning " << fmt;
}

namespace
{

// ---------------------------------------------------------------------------
// team_block: the blocks tile [0, n) in thread order, every block starts on
// its unit's boundary (a cache line, or a 4 kB page for shares of 128 KiB
// and more), the blocks differ by at most one unit plus the tail that fills
// no whole unit, and no product in the arithmetic wraps around. In the
// arrays (team_block_in_arrays) each block keeps its size and lies at least
// team_block_gap values past the end of the one before it, on its unit's
// boundary still, and the last ends within team_array_values, for the team
// asked for and for a smaller one; team_array_values is UINT64_MAX where the
// arrays with their gaps would not fit in 64 bits.

struct split_case {
    const char *name;
    uint64_t n, threads;
    uint64_t unit;  // the boundary every block must start on
};

const split_case split_cases[] = {
    {"no_elements", 0, 4, 8},
    {"one_element_eight_threads", 1, 8, 8},
    {"less_than_a_line_per_thread", 5, 8, 8},
    {"one_line_short_of_the_team", 7 * 8, 8, 8},
    {"one_line_each", 8 * 8, 8, 8},
    {"a_line_and_a_tail_left_over", 8 * 8 + 8 + 3, 8, 8},
    {"single_thread", 5, 1, 8},
    {"odd_team_odd_size", 4099, 13, 8},
    {"l1_share_per_thread", 2048 * 15, 15, 8},
    {"just_below_a_page_share", 16383 * 4, 4, 8},
    {"a_page_share", 16384 * 4, 4, 512},
    {"page_shares_with_a_tail", 16384 * 15 + 511 * 7 + 5, 15, 512},
    {"team_one_larger_than_n", 64, 65, 8},
    {"largest_size_largest_team", UINT64_MAX, 4096, 512},
    {"largest_size_three_threads", UINT64_MAX, 3, 512},
    {"just_over_a_multiple", (1ull << 40) + 3, 4096, 512},
};

class team_block_split : public ::testing::TestWithParam<split_case>
{
};

TEST_P(team_block_split, tiles_the_range_on_unit_boundaries)
{
    const split_case &c = GetParam();
    const uint64_t tail = c.n % c.unit;
    EXPECT_EQ(team_block_unit(c.n, c.threads), c.unit);
    uint64_t next = 0;
    uint64_t smallest = UINT64_MAX, largest = 0;
    const uint64_t values = team_array_values(c.n, c.threads);
    const bool gaps_fit = c.threads == 1 || c.n <= UINT64_MAX - (c.threads - 1) * team_block_gap;
    EXPECT_EQ(values, gaps_fit ? c.n + (c.threads - 1) * team_block_gap : UINT64_MAX);
    uint64_t placed_end = 0;
    for (uint64_t t = 0; t < c.threads; t++) {
        SCOPED_TRACE("thread " + std::to_string(t));
        uint64_t begin = UINT64_MAX, count = UINT64_MAX;
        team_block(c.n, c.threads, t, &begin, &count);
        ASSERT_EQ(begin, next);
        ASSERT_EQ(begin % c.unit, 0u) << "the block starts inside a unit";
        if (t + 1 < c.threads) {
            ASSERT_EQ(count % c.unit, 0u) << "only the last block may end inside a unit";
        }
        if (t > 0) {
            ASSERT_LE(count, largest + (t + 1 == c.threads ? tail : 0)) << "more than a block before it";
        }
        if (gaps_fit) {
            uint64_t start = UINT64_MAX, placed = UINT64_MAX;
            team_block_in_arrays(c.n, c.threads, t, &start, &placed);
            ASSERT_EQ(placed, count) << "placing the block changed its size";
            ASSERT_EQ(start % c.unit, 0u) << "the block lies off its unit in the arrays";
            if (t > 0) {
                ASSERT_GE(start, placed_end + team_block_gap) << "too close to the block before it";
            }
            placed_end = start + count;
            ASSERT_LE(placed_end, values) << "the block runs past the arrays";
        }
        smallest = count < smallest ? count : smallest;
        largest = count > largest ? count : largest;
        next = begin + count;
    }
    EXPECT_EQ(next, c.n);
    EXPECT_LE(largest - smallest, c.unit + tail);
    // The runtime may start fewer threads than were asked for, and the
    // arrays are sized for the team asked for: a smaller team's last block
    // (which takes the tail) must end within them too.
    if (gaps_fit && c.threads > 1) {
        const uint64_t fewer = c.threads / 2;
        uint64_t start = 0, count = 0;
        team_block_in_arrays(c.n, fewer, fewer - 1, &start, &count);
        EXPECT_LE(start + count, values) << "a team of " << fewer << " runs past the arrays";
    }
}

INSTANTIATE_TEST_SUITE_P(cases, team_block_split, ::testing::ValuesIn(split_cases),
                         [](const ::testing::TestParamInfo<split_case> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// held_up_sample over sequences of samples of three threads: the finish of
// each thread in each sample (milliseconds; 0 for a thread without elements)
// and whether that sample must count as held up. The first sample starts the
// record.

struct held_up_case {
    const char *name;
    std::vector<std::vector<double>> samples;
    std::vector<bool> held_up;
};

const held_up_case held_up_cases[] = {
    {"an_even_team", {{10, 10, 10}, {10.2, 9.9, 10.1}, {10, 10, 10}}, {false, false, false}},
    // Steadily unequal CPUs (a virtual CPU sharing a core) are the machine.
    {"one_thread_steadily_twice_as_slow", {{10, 10, 21}, {10, 10, 20}, {10.1, 10, 21}}, {false, false, false}},
    {"one_thread_once_late", {{10, 10, 10}, {10, 10, 16}, {10, 10, 10}}, {false, true, false}},
    {"just_within_the_ratio", {{10, 10, 10}, {10, 14.9, 10}}, {false, false}},
    // A held-up take does not raise the record it is judged by.
    {"late_twice_in_a_row", {{10, 10, 10}, {16, 10, 10}, {16, 10, 10}}, {false, true, true}},
    // A first sample that was itself slow is beaten later and sets no trap.
    {"a_slow_first_sample", {{16, 10, 10}, {10, 10, 10}, {12, 10, 10}}, {false, false, false}},
    {"a_thread_without_elements", {{10, 10, 0}, {10, 10, 0}, {10, 10, 0}}, {false, false, false}},
};

class held_up_sequence : public ::testing::TestWithParam<held_up_case>
{
};

TEST_P(held_up_sequence, flags_only_a_thread_late_against_its_own_record)
{
    const held_up_case &c = GetParam();
    ASSERT_EQ(c.samples.size(), c.held_up.size());
    double best[3] = {-1, -1, -1};
    for (size_t s = 0; s < c.samples.size(); s++) {
        SCOPED_TRACE("sample " + std::to_string(s));
        EXPECT_EQ(held_up_sample(best, c.samples[s].data(), 3, s == 0), c.held_up[s]);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, held_up_sequence, ::testing::ValuesIn(held_up_cases),
                         [](const ::testing::TestParamInfo<held_up_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(held_up_record, starts_afresh_when_told)
{
    double best[2] = {0, 0};
    const double fast[2] = {1, 1}, slow[2] = {5, 5};
    EXPECT_FALSE(held_up_sample(best, fast, 2, true));
    EXPECT_TRUE(held_up_sample(best, slow, 2, false));
    // A new kernel or sample length: the slow sample is the new record.
    EXPECT_FALSE(held_up_sample(best, slow, 2, true));
    EXPECT_FALSE(held_up_sample(best, slow, 2, false));
}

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
    {"even_count_unsorted", {4.0, 1.0, 3.0, 2.0}, 1.0, 2.5, 2.5, 4.0, 0.51639777949432231},   // sqrt(5/3) / 2.5
    {"two_samples", {3.0, 1.0}, 1.0, 2.0, 2.0, 3.0, 0.70710678118654757},                     // sqrt(2) / 2
    {"even_count_with_ties", {2.0, 1.0, 2.0, 1.0}, 1.0, 1.5, 1.5, 2.0, 0.38490017945975052},  // sqrt(1/3) / 1.5
    // The textbook set: mean 5, squared deviations 32, sample variance 32/7.
    {"known_cv", {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}, 2.0, 4.5, 5.0, 9.0, 0.42761798705987943},
    // The same set in nanoseconds: the coefficient does not depend on the unit.
    {"known_cv_in_nanoseconds",
     {2e-9, 4e-9, 4e-9, 4e-9, 5e-9, 5e-9, 7e-9, 9e-9},
     2e-9,
     4.5e-9,
     5e-9,
     9e-9,
     0.42761798705987943},
};

class summarize : public ::testing::TestWithParam<summary_case>
{
};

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
                         [](const ::testing::TestParamInfo<summary_case> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Text in the outputs

// What a writer puts out for s.
template <typename Writer>
std::string written(Writer write, const char *s)
{
    char *text = NULL;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    write(out, s);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

struct text_case {
    const char *name;
    const char *text;
    const char *utf8;  // write_utf8_text
    const char *json;  // write_json_string
    const char *csv;   // write_csv_text
};

#define FFFD "\xEF\xBF\xBD"

const text_case text_cases[] = {
    {"plain", "AMD EPYC", "AMD EPYC", "\"AMD EPYC\"", "AMD EPYC"},
    {"empty", "", "", "\"\"", ""},
    {"well_formed_multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
     "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"highest_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
    // One replacement per byte that belongs to no well-formed sequence.
    {"stray_bytes",
     "a\xFF"
     "b\xFE",
     "a" FFFD "b" FFFD, "\"a\\ufffdb\\ufffd\"", "a" FFFD "b" FFFD},
    {"lone_continuation", "\x80x", FFFD "x", "\"\\ufffdx\"", FFFD "x"},
    {"overlong_slash", "\xC0\xAF", FFFD FFFD, "\"\\ufffd\\ufffd\"", FFFD FFFD},
    {"overlong_three_bytes", "\xE0\x80\xAF", FFFD FFFD FFFD, "\"\\ufffd\\ufffd\\ufffd\"", FFFD FFFD FFFD},
    {"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD, "\"\\ufffd\\ufffd\\ufffd\"", FFFD FFFD FFFD},
    {"above_u10ffff", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD, "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", FFFD FFFD FFFD FFFD},
    {"cut_short_at_the_end", "ab\xE2\x82", "ab" FFFD FFFD, "\"ab\\ufffd\\ufffd\"", "ab" FFFD FFFD},
    {"cut_short_before_ascii", "\xE2\x82z", FFFD FFFD "z", "\"\\ufffd\\ufffdz\"", FFFD FFFD "z"},
    // JSON escapes its quote, backslash and every control character; the
    // table and CSV replace control characters, and CSV quotes a cell with a
    // comma or a quote.
    {"quote_and_backslash", "a\"b\\c", "a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\"\"b\\c\""},
    {"control_characters", "\x01\t\n\r\x1F\x7F", FFFD FFFD FFFD FFFD FFFD FFFD,
     "\"\\u0001\\u0009\\u000a\\u000d\\u001f\\u007f\"", FFFD FFFD FFFD FFFD FFFD FFFD},
    // An escape sequence in a processor model, and the C1 controls (CSI,
    // U+009B, among them); the first and last characters after them stay.
    {"escape_sequences",
     "A\x1B[2J\x1B]0;x\x07\xC2\x80\xC2\x9B"
     "1m\xC2\xA0",
     "A" FFFD "[2J" FFFD "]0;x" FFFD FFFD FFFD "1m\xC2\xA0",
     "\"A\\u001b[2J\\u001b]0;x\\u0007\\u0080\\u009b1m\xC2\xA0\"",
     "A" FFFD "[2J" FFFD "]0;x" FFFD FFFD FFFD "1m\xC2\xA0"},
    {"comma", "{0},{1}", "{0},{1}", "\"{0},{1}\"", "\"{0},{1}\""},
    {"quoted_invalid", "\"\xFF\"", "\"" FFFD "\"", "\"\\\"\\ufffd\\\"\"", "\"\"\"" FFFD "\"\"\""},
};

class text_output : public ::testing::TestWithParam<text_case>
{
};

TEST_P(text_output, is_well_formed_and_escaped)
{
    const text_case &c = GetParam();
    EXPECT_EQ(written(write_utf8_text, c.text), c.utf8);
    EXPECT_EQ(written(write_json_string, c.text), c.json);
    EXPECT_EQ(written(write_csv_text, c.text), c.csv);
}

INSTANTIATE_TEST_SUITE_P(cases, text_output, ::testing::ValuesIn(text_cases),
                         [](const ::testing::TestParamInfo<text_case> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Placement: the runtime's verdict and its notation

struct verdict_case {
    const char *name;
    const char *output;  // the runtime's start-up output
    bool places_rejected, proc_bind_rejected;
};

const verdict_case verdict_cases[] = {
    {"nothing", "", false, false},
    {"bad_places", "\nlibgomp: Invalid value for environment variable OMP_PLACES\n", true, false},
    {"bad_binding", "\nlibgomp: Invalid value for environment variable OMP_PROC_BIND\n", false, true},
    {"both",
     "\nlibgomp: Invalid value for environment variable OMP_PROC_BIND\n"
     "\nlibgomp: Invalid value for environment variable OMP_PLACES\n",
     true, true},
    {"cpu_out_of_range",
     "\nlibgomp: Logical CPU number 99 out of range\n"
     "\nlibgomp: Invalid value for environment variable OMP_PLACES\n",
     true, false},
    {"no_usable_cpu",
     "\nlibgomp: None of the places contain usable logical CPUs\n"
     "\nlibgomp: Invalid value for environment variable OMP_PLACES\n",
     true, false},
    {"places_reduced",
     "\nlibgomp: Number of places reduced from 2 to 1 because some places didn't contain any "
     "usable logical CPUs\n",
     true, false},
    {"last_line_without_newline", "\nlibgomp: Invalid value for environment variable OMP_PLACES", true, false},
    // Another setting's warning, and OMP_DISPLAY_ENV's listing, which names
    // both settings without being a warning.
    {"other_setting", "\nlibgomp: Invalid value for environment variable OMP_STACKSIZE\n", false, false},
    {"display_env",
     "\nOPENMP DISPLAY ENVIRONMENT BEGIN\n  OMP_PROC_BIND = 'TRUE'\n  OMP_PLACES = '{0},{1}'\n"
     "OPENMP DISPLAY ENVIRONMENT END\n",
     false, false},
    {"prefix_inside_a_line", "note: libgomp: Invalid value for environment variable OMP_PLACES\n", false, false},
};

class verdict : public ::testing::TestWithParam<verdict_case>
{
};

TEST_P(verdict, names_the_settings_the_runtime_warned_about)
{
    const verdict_case &c = GetParam();
    bool places = !c.places_rejected, proc_bind = !c.proc_bind_rejected;
    placement_verdict(c.output, &places, &proc_bind);
    EXPECT_EQ(places, c.places_rejected);
    EXPECT_EQ(proc_bind, c.proc_bind_rejected);
}

INSTANTIATE_TEST_SUITE_P(cases, verdict, ::testing::ValuesIn(verdict_cases),
                         [](const ::testing::TestParamInfo<verdict_case> &info) {
                             return std::string(info.param.name);
                         });

struct place_case {
    const char *name;
    std::vector<int> ids;
    const char *text;
};

const place_case place_cases[] = {
    {"one_cpu", {3}, "{3}"},
    {"a_run", {0, 1, 2, 3}, "{0:4}"},
    {"apart", {0, 2}, "{0,2}"},
    {"a_run_and_one_apart", {0, 1, 5}, "{0:2,5}"},
    {"unsorted_with_a_repeat", {5, 1, 0, 1}, "{0:2,5}"},
    {"two_runs", {8, 9, 10, 0, 1}, "{0:2,8:3}"},
    {"empty", {}, "{}"},
};

class place_notation : public ::testing::TestWithParam<place_case>
{
};

TEST_P(place_notation, is_the_runtimes)
{
    const place_case &c = GetParam();
    std::vector<int> ids = c.ids;
    EXPECT_EQ(written([&](FILE *out, const char *) { write_place(out, ids.data(), (int)ids.size()); }, ""), c.text);
}

INSTANTIATE_TEST_SUITE_P(cases, place_notation, ::testing::ValuesIn(place_cases),
                         [](const ::testing::TestParamInfo<place_case> &info) { return std::string(info.param.name); });

}  // namespace
