// The command line's parser in-process: what each command line asks main to
// do, with the values it carries, and what the parser itself writes. A
// parser that ended the process, printed the help text itself or wrote to
// standard output would fail here; the programs' own runs are in
// cli_cases.py and stats_cases.py.
#include <gtest/gtest.h>

#include <errno.h>
#include <getopt.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "driver_services.h"

namespace {

// Turns table rows into argument vectors, hands them to parse_command_line while standard output
// and error are captured, and compares the returned command and both texts with the row. The
// parser reads and changes state that belongs to the whole process (prog_name, optind and errno),
// so the test body sets these before the call and one row's parse cannot leak into the next.
const char *const usage = "USAGE: ./roofline -s <size> -r <runs> \n";

// For help, version and refusal rows the fields from n to sweep are placeholders: the test
// compares them only when the action is one of the two runs.
struct parse_case {
    const char *name;
    std::vector<const char *> args;  // after argv[0]
    command_action action;
    uint64_t n;
    int runs;
    stats_format format;
    int threads;
    bool sweep;
    std::string stderr_text;  // all the parser writes; standard output stays empty
};

// Numbers here sit just where narrowing or clamping would show. 4294967297 is 2^32 + 1, which cut
// to 32 bits would be 1 and pass as a good run count.
const parse_case parse_cases[] = {
    {"a_plain_run", {"-s", "100", "-r", "3"}, COMMAND_RUN_PLAIN, 100, 3, STATS_FORMAT_TABLE, 1, false, ""},
    {"statistics_mode_from_its_options", {"--format=json", "-s", "8", "-r", "2", "--sweep", "--threads=3"},
     COMMAND_RUN_STATS, 8, 2, STATS_FORMAT_JSON, 3, true, ""},
    {"help_decides_at_once_the_bad_value_after_it_unread", {"--help", "--format=xml"}, COMMAND_HELP, 0, 0,
     STATS_FORMAT_TABLE, 1, false, ""},
    {"version_without_s_or_r", {"--version", "-s", "0"}, COMMAND_VERSION, 0, 0, STATS_FORMAT_TABLE, 1, false,
     ""},
    {"a_bad_value_before_help", {"--format=xml", "--help"}, COMMAND_REFUSED, 0, 0, STATS_FORMAT_TABLE, 1, false,
     "./roofline: Unknown format xml; use table, csv or json \n"},
    {"a_bad_thread_count", {"--threads=0", "-s", "1", "-r", "1"}, COMMAND_REFUSED, 0, 0, STATS_FORMAT_TABLE, 1,
     false, "./roofline: Thread count must be between 1 and 4096 \n"},
    {"a_size_that_is_not_positive", {"-s", "0", "-r", "1"}, COMMAND_REFUSED, 0, 0, STATS_FORMAT_TABLE, 1, false,
     usage},
    {"a_clamped_size_keeps_its_erange", {"-s", "-99999999999999999999", "-r", "1"}, COMMAND_REFUSED, 0, 0,
     STATS_FORMAT_TABLE, 1, false, std::string(usage) + "./roofline: Numerical result out of range\n"},
    {"a_run_count_beyond_32_bits", {"-s", "1", "-r", "4294967297"}, COMMAND_REFUSED, 0, 0, STATS_FORMAT_TABLE, 1,
     false, "./roofline: Only size between 1 to 2147483647 allowed. \n"},
    {"an_operand", {"-s", "1", "-r", "1", "extra"}, COMMAND_REFUSED, 0, 0, STATS_FORMAT_TABLE, 1, false,
     "./roofline: Non-option argument extra\n \n"},
    {"an_unknown_short_option", {"-x", "--help"}, COMMAND_REFUSED, 0, 0, STATS_FORMAT_TABLE, 1, false,
     std::string("./roofline: invalid option -- 'x'\n") + usage},
    {"an_abbreviated_long_option", {"--stat", "-s", "1", "-r", "1"}, COMMAND_REFUSED, 0, 0, STATS_FORMAT_TABLE, 1,
     false, std::string("./roofline: unrecognized option '--stat'\n") + usage},
};

class parse : public ::testing::TestWithParam<parse_case> {};

TEST_P(parse, returns_what_to_do_and_writes_only_its_refusal)
{
    const parse_case &c = GetParam();
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("./roofline"));
    for (const char *arg : c.args)
        argv.push_back(const_cast<char *>(arg));
    // The vector ends in a null pointer as main's argv does; the count passed below is size() - 1,
    // so it leaves this entry out.
    argv.push_back(nullptr);
    // The expected messages begin with this name, so it must match the "./roofline" written in the
    // table.
    prog_name = argv[0];
    optind = 0;  // getopt_long starts afresh
    errno = 0;   // as main leaves it
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    command cmd = parse_command_line((int)argv.size() - 1, argv.data());
    // Both captures end before the first expectation, so a failure message reaches the real output
    // instead of the captured text.
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(cmd.action, c.action);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.stderr_text);
    if (c.action == COMMAND_RUN_PLAIN || c.action == COMMAND_RUN_STATS) {
        EXPECT_EQ(cmd.n, c.n);
        EXPECT_EQ(cmd.runs, c.runs);
        EXPECT_EQ(cmd.stats.enabled, c.action == COMMAND_RUN_STATS);
        EXPECT_EQ(cmd.stats.format, c.format);
        EXPECT_EQ(cmd.stats.threads, c.threads);
        EXPECT_EQ(cmd.stats.sweep, c.sweep);
    }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(cases, parse, ::testing::ValuesIn(parse_cases),
                         [](const ::testing::TestParamInfo<parse_case> &info) { return std::string(info.param.name); });

}  // namespace
