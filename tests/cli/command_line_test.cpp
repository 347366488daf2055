// The command line's parser in-process: what each command line asks main to
// do, with the values it carries, and what the parser itself writes. A
// refusal ends the process with status 1, so each case runs the parser in a
// child process of its own. A parser that printed the help text itself,
// wrote to standard output, refused a good line or let a bad one through
// would fail here; the programs' own runs are in cli_cases.py and
// stats_cases.py.
#include <gtest/gtest.h>

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "errors.h"

namespace
{

const char *const usage = "USAGE: ./roofline -s <size> -r <runs> \n";

// What a case expects the parser to do: return an action, or refuse (end the
// process with status 1).
enum outcome { RETURNS_PLAIN, RETURNS_STATS, RETURNS_HELP, RETURNS_VERSION, REFUSES };

struct parse_case {
    const char *name;
    std::vector<const char *> args;  // after argv[0]
    outcome expected;
    uint64_t n;
    int runs;
    stats_format format;
    int threads;
    bool sweep;
    std::string stderr_text;  // all the parser writes; standard output stays empty
};

const parse_case parse_cases[] = {
    {"a_plain_run", {"-s", "100", "-r", "3"}, RETURNS_PLAIN, 100, 3, STATS_FORMAT_TABLE, 1, false, ""},
    {"statistics_mode_from_its_options",
     {"--format=json", "-s", "8", "-r", "2", "--sweep", "--threads=3"},
     RETURNS_STATS,
     8,
     2,
     STATS_FORMAT_JSON,
     3,
     true,
     ""},
    {"help_decides_at_once_the_bad_value_after_it_unread",
     {"--help", "--format=xml"},
     RETURNS_HELP,
     0,
     0,
     STATS_FORMAT_TABLE,
     1,
     false,
     ""},
    {"version_without_s_or_r", {"--version", "-s", "0"}, RETURNS_VERSION, 0, 0, STATS_FORMAT_TABLE, 1, false, ""},
    {"a_bad_value_before_help",
     {"--format=xml", "--help"},
     REFUSES,
     0,
     0,
     STATS_FORMAT_TABLE,
     1,
     false,
     "./roofline: Unknown format xml; use table, csv or json \n"},
    {"a_bad_thread_count",
     {"--threads=0", "-s", "1", "-r", "1"},
     REFUSES,
     0,
     0,
     STATS_FORMAT_TABLE,
     1,
     false,
     "./roofline: Thread count must be between 1 and 4096 \n"},
    {"a_size_that_is_not_positive", {"-s", "0", "-r", "1"}, REFUSES, 0, 0, STATS_FORMAT_TABLE, 1, false, usage},
    {"a_clamped_size_keeps_its_erange",
     {"-s", "-99999999999999999999", "-r", "1"},
     REFUSES,
     0,
     0,
     STATS_FORMAT_TABLE,
     1,
     false,
     std::string(usage) + "./roofline: Numerical result out of range\n"},
    {"a_run_count_beyond_32_bits",
     {"-s", "1", "-r", "4294967297"},
     REFUSES,
     0,
     0,
     STATS_FORMAT_TABLE,
     1,
     false,
     "./roofline: Only size between 1 to 2147483647 allowed. \n"},
    {"an_operand",
     {"-s", "1", "-r", "1", "extra"},
     REFUSES,
     0,
     0,
     STATS_FORMAT_TABLE,
     1,
     false,
     "./roofline: Non-option argument extra\n \n"},
    {"an_unknown_short_option",
     {"-x", "--help"},
     REFUSES,
     0,
     0,
     STATS_FORMAT_TABLE,
     1,
     false,
     std::string("./roofline: invalid option -- 'x'\n") + usage},
    {"an_abbreviated_long_option",
     {"--stat", "-s", "1", "-r", "1"},
     REFUSES,
     0,
     0,
     STATS_FORMAT_TABLE,
     1,
     false,
     std::string("./roofline: unrecognized option '--stat'\n") + usage},
};

// What the parser did in a child process: its standard output and error, its
// exit status (or -1 when it returned), and, when it returned, the command.
struct parse_run {
    std::string out, err;
    int exit_status = -1;
    command cmd{};
};

// All of a file written by the child, from its start.
std::string read_all(FILE *file)
{
    std::string text;
    char buf[4096];
    size_t got;
    rewind(file);
    while ((got = fread(buf, 1, sizeof buf, file)) > 0)
        text.append(buf, got);
    return text;
}

// Runs the parser on args in a child process whose standard output and error
// go to files, read once it has ended (no pipe to fill up meanwhile).
parse_run parse_in_child(const std::vector<const char *> &args)
{
    parse_run run;
    FILE *out = tmpfile(), *err = tmpfile(), *cmd_file = tmpfile();
    if (out == nullptr || err == nullptr || cmd_file == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return run;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    if (pid == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("./roofline"));
        for (const char *arg : args)
            argv.push_back(const_cast<char *>(arg));
        argv.push_back(nullptr);
        prog_name = argv[0];
        optind = 0;  // getopt_long starts afresh
        errno = 0;   // as main leaves it
        command cmd = parse_command_line((int)argv.size() - 1, argv.data());
        fflush(stdout);
        fflush(stderr);
        if (fwrite(&cmd, sizeof cmd, 1, cmd_file) != 1 || fflush(cmd_file) != 0)
            _exit(3);
        _exit(0);  // without exit's handlers: the parser returned
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "the parser's process died of a signal";
    run.out = read_all(out);
    run.err = read_all(err);
    std::string cmd_bytes = read_all(cmd_file);
    fclose(out);
    fclose(err);
    fclose(cmd_file);
    if (cmd_bytes.size() == sizeof(command))
        memcpy(&run.cmd, cmd_bytes.data(), sizeof(command));
    else
        run.exit_status = WEXITSTATUS(status);
    return run;
}

class parse : public ::testing::TestWithParam<parse_case>
{
};

TEST_P(parse, returns_what_to_do_or_refuses_with_status_1)
{
    const parse_case &c = GetParam();
    parse_run run = parse_in_child(c.args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.stderr_text);
    if (c.expected == REFUSES) {
        EXPECT_EQ(run.exit_status, 1);
        return;
    }
    ASSERT_EQ(run.exit_status, -1) << "the parser ended the process";
    const command_action actions[] = {COMMAND_RUN_PLAIN, COMMAND_RUN_STATS, COMMAND_HELP, COMMAND_VERSION};
    EXPECT_EQ(run.cmd.action, actions[c.expected]);
    if (c.expected == RETURNS_PLAIN || c.expected == RETURNS_STATS) {
        EXPECT_EQ(run.cmd.n, c.n);
        EXPECT_EQ(run.cmd.runs, c.runs);
        EXPECT_EQ(run.cmd.stats.enabled, c.expected == RETURNS_STATS);
        EXPECT_EQ(run.cmd.stats.format, c.format);
        EXPECT_EQ(run.cmd.stats.threads, c.threads);
        EXPECT_EQ(run.cmd.stats.sweep, c.sweep);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, parse, ::testing::ValuesIn(parse_cases),
                         [](const ::testing::TestParamInfo<parse_case> &info) { return std::string(info.param.name); });

}  // namespace
