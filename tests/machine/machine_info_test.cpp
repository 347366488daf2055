// The machine facts of the statistics header. The readers run against small
// procfs and sysfs trees built in a temporary directory, so every expectation
// is exact; the live clock functions get only checks that a shared, noisy
// machine cannot make fail.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine_info.h"
#include "stats_clock.h"
#include "temp_tree.h"

namespace
{

namespace fs = std::filesystem;

// One cpu0/cache/index* directory. A null field leaves that file out; the
// others are written with the newline sysfs ends them with.
struct sysfs_index {
    const char *dir;
    const char *level;
    const char *type;
    const char *size;
    const char *shared_cpu_list;
};

void write_index(const temp_tree &tree, const sysfs_index &index)
{
    std::string dir = std::string("sys/cpu0/cache/") + index.dir + "/";
    tree.make_dir(dir);
    const std::pair<const char *, const char *> files[] = {
        {"level", index.level}, {"type", index.type}, {"size", index.size}, {"shared_cpu_list", index.shared_cpu_list}};
    for (const auto &file : files)
        if (file.second != nullptr)
            tree.write(dir + file.first, std::string(file.second) + "\n");
}

struct expected_cache {
    int level;
    const char *type;
    uint64_t size_bytes;
    int shared_by_cpus;
};

void expect_caches(const machine_info &m, const std::vector<expected_cache> &expected)
{
    ASSERT_EQ(m.cache_count, (int)expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE("cache entry " + std::to_string(i));
        EXPECT_EQ(m.caches[i].level, expected[i].level);
        EXPECT_STREQ(m.caches[i].type, expected[i].type);
        EXPECT_EQ(m.caches[i].size_bytes, expected[i].size_bytes);
        EXPECT_EQ(m.caches[i].shared_by_cpus, expected[i].shared_by_cpus);
    }
}

std::string summary_of(const machine_info &m)
{
    char buf[512];
    format_cache_summary(&m, buf, sizeof buf);
    return buf;
}

int online_cpus_by_sysconf()
{
    return (int)sysconf(_SC_NPROCESSORS_ONLN);
}

const char *const unknown_caches = "cache sizes unknown (no sysfs cache information)";

// ---------------------------------------------------------------------------
// Whole trees: cpuinfo, the online list and the cache directories, with the
// full result expected.

struct tree_case {
    const char *name;
    std::string cpuinfo;  // empty: no cpuinfo file
    const char *online;   // null: no online file
    bool cpu0_dir;        // whether sys/cpu0 exists (without indexes: no cache dir)
    std::vector<sysfs_index> indexes;
    std::string model;
    int logical_cpus;  // 0: what sysconf reports, the stand-in
    std::vector<expected_cache> caches;
    const char *summary;
};

const char zen3_cpuinfo[] = "processor\t: 0\n"
                            "vendor_id\t: AuthenticAMD\n"
                            "cpu family\t: 25\n"
                            "model\t\t: 1\n"
                            "model name\t: AMD EPYC 7763 64-Core Processor   \n"
                            "stepping\t: 1\n"
                            "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov avx2 fma\n"
                            "\n"
                            "processor\t: 1\n"
                            "vendor_id\t: AuthenticAMD\n"
                            "model name\t: AMD EPYC 7763 64-Core Processor\n"
                            "\n";

const char xeon_cpuinfo[] = "processor\t: 0\n"
                            "vendor_id\t: GenuineIntel\n"
                            "model\t\t: 106\n"
                            "model name\t: Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz\n"
                            "\n";

// A line far longer than any read buffer, made of 19-character units that
// each look like the key. Whatever the buffer's size (below some 5000
// characters), one of the pieces it cuts this line into starts with a unit;
// only the real line after it may be taken for the model name.
std::string long_line_cpuinfo()
{
    std::string line = "flags\t\t: padding...";
    while (line.size() < 100000)
        line += "model name : Wrong ";
    return line + "\nmodel name\t: After The Line\n";
}

std::string long_model_cpuinfo()
{
    return "model name\t: " + std::string(300, 'A') + "\n";
}

// The layout of a Zen 3 core complex: private L1 and L2, one L3 for 15 CPUs.
const std::vector<sysfs_index> zen3_indexes = {
    {"index0", "1", "Data", "32K", "0"},
    {"index1", "1", "Instruction", "32K", "0"},
    {"index2", "2", "Unified", "512K", "0"},
    {"index3", "3", "Unified", "32768K", "0-14"},
};
const std::vector<expected_cache> zen3_caches = {{1, "Data", 32 << 10, 1},
                                                 {1, "Instruction", 32 << 10, 1},
                                                 {2, "Unified", 512 << 10, 1},
                                                 {3, "Unified", 32 << 20, 15}};
const char zen3_summary[] = "L1d 32 KiB (1 CPU), L1i 32 KiB (1 CPU), L2 512 KiB (1 CPU), L3 32 MiB (15 CPUs)";

// Ten entries: eight of levels 1 to 3 and two of level 4, the latter at
// index0 and index1 or at index8 and index9. Equal entries keep the order of
// their index numbers.
std::vector<sysfs_index> ten_indexes(bool level4_first)
{
    static const sysfs_index low[] = {
        {"", "3", "Unified", "8K", "0"}, {"", "3", "Unified", "7K", "0"}, {"", "2", "Unified", "6K", "0"},
        {"", "2", "Unified", "5K", "0"}, {"", "1", "Unified", "4K", "0"}, {"", "1", "Instruction", "3K", "0"},
        {"", "1", "Data", "2K", "0"},    {"", "3", "Unified", "1K", "0"},
    };
    static const sysfs_index level4[] = {{"", "4", "Unified", "9K", "0"}, {"", "4", "Unified", "10K", "0"}};
    static const char *const names[] = {"index0", "index1", "index2", "index3", "index4",
                                        "index5", "index6", "index7", "index8", "index9"};
    std::vector<sysfs_index> entries;
    if (level4_first)
        entries.insert(entries.end(), std::begin(level4), std::end(level4));
    entries.insert(entries.end(), std::begin(low), std::end(low));
    if (!level4_first)
        entries.insert(entries.end(), std::begin(level4), std::end(level4));
    for (size_t i = 0; i < entries.size(); i++)
        entries[i].dir = names[i];
    return entries;
}

const std::vector<expected_cache> eight_lowest = {
    {1, "Data", 2 << 10, 1},    {1, "Instruction", 3 << 10, 1}, {1, "Unified", 4 << 10, 1}, {2, "Unified", 6 << 10, 1},
    {2, "Unified", 5 << 10, 1}, {3, "Unified", 8 << 10, 1},     {3, "Unified", 7 << 10, 1}, {3, "Unified", 1 << 10, 1}};
const char eight_lowest_summary[] = "L1d 2 KiB (1 CPU), L1i 3 KiB (1 CPU), L1 4 KiB (1 CPU), L2 6 KiB (1 CPU), "
                                    "L2 5 KiB (1 CPU), L3 8 KiB (1 CPU), L3 7 KiB (1 CPU), L3 1 KiB (1 CPU)";

std::vector<tree_case> tree_cases()
{
    return {
        {"amd_zen3", zen3_cpuinfo, "0-14\n", true, zen3_indexes, "AMD EPYC 7763 64-Core Processor", 15, zen3_caches,
         zen3_summary},
        // Two hyperthreads per core, listed apart ("0,8"); an L3 slice for
        // two groups of four cores; sizes given in M.
        {"intel_smt",
         xeon_cpuinfo,
         "0-15\n",
         true,
         {{"index0", "1", "Data", "48K", "0,8"},
          {"index1", "1", "Instruction", "32K", "0,8"},
          {"index2", "2", "Unified", "1280K", "0,8"},
          {"index3", "3", "Unified", "24M", "0-3,8-11"}},
         "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz",
         16,
         {{1, "Data", 48 << 10, 2},
          {1, "Instruction", 32 << 10, 2},
          {2, "Unified", 1280 << 10, 2},
          {3, "Unified", 24 << 20, 8}},
         "L1d 48 KiB (2 CPUs), L1i 32 KiB (2 CPUs), L2 1280 KiB (2 CPUs), L3 24 MiB (8 CPUs)"},
        // Index numbers say nothing about the order of levels and types.
        {"indexes_out_of_order",
         zen3_cpuinfo,
         "0-3\n",
         true,
         {{"index0", "3", "Unified", "1M", "0-3"},
          {"index1", "2", "Unified", "256K", "0-1"},
          {"index2", "1", "Instruction", "64K", "0"},
          {"index3", "1", "Data", "16K", "0"}},
         "AMD EPYC 7763 64-Core Processor",
         4,
         {{1, "Data", 16 << 10, 1},
          {1, "Instruction", 64 << 10, 1},
          {2, "Unified", 256 << 10, 2},
          {3, "Unified", 1 << 20, 4}},
         "L1d 16 KiB (1 CPU), L1i 64 KiB (1 CPU), L2 256 KiB (2 CPUs), L3 1 MiB (4 CPUs)"},
        // A gap in the numbering does not end the scan.
        {"missing_index",
         zen3_cpuinfo,
         "0-14\n",
         true,
         {zen3_indexes[0], zen3_indexes[1], zen3_indexes[3]},
         "AMD EPYC 7763 64-Core Processor",
         15,
         {zen3_caches[0], zen3_caches[1], zen3_caches[3]},
         "L1d 32 KiB (1 CPU), L1i 32 KiB (1 CPU), L3 32 MiB (15 CPUs)"},
        // One unreadable entry is dropped; its neighbours stay.
        {"garbled_size",
         zen3_cpuinfo,
         "0-14\n",
         true,
         {zen3_indexes[0], zen3_indexes[1], {"index2", "2", "Unified", "512X", "0"}, zen3_indexes[3]},
         "AMD EPYC 7763 64-Core Processor",
         15,
         {zen3_caches[0], zen3_caches[1], zen3_caches[3]},
         "L1d 32 KiB (1 CPU), L1i 32 KiB (1 CPU), L3 32 MiB (15 CPUs)"},
        // Only index<N> directories are cache entries.
        {"stray_entries",
         zen3_cpuinfo,
         "0-14\n",
         true,
         {zen3_indexes[0],
          {"index", "2", "Unified", "1M", "0"},
          {"indexA", "2", "Unified", "1M", "0"},
          {"index2x", "2", "Unified", "1M", "0"},
          {"power", "2", "Unified", "1M", "0"}},
         "AMD EPYC 7763 64-Core Processor",
         15,
         {zen3_caches[0]},
         "L1d 32 KiB (1 CPU)"},
        // More entries than the table holds: the lowest eight are kept. The
        // two that sort last come first in one tree and last in the other,
        // so that whichever order readdir returns, one of them arrives when
        // the table is already full.
        {"more_than_eight_first", zen3_cpuinfo, "0-14\n", true, ten_indexes(true), "AMD EPYC 7763 64-Core Processor",
         15, eight_lowest, eight_lowest_summary},
        {"more_than_eight_last", zen3_cpuinfo, "0-14\n", true, ten_indexes(false), "AMD EPYC 7763 64-Core Processor",
         15, eight_lowest, eight_lowest_summary},
        {"no_cache_dir", zen3_cpuinfo, "0-14\n", true, {}, "AMD EPYC 7763 64-Core Processor", 15, {}, unknown_caches},
        {"nothing_below_sysfs",
         zen3_cpuinfo,
         nullptr,
         false,
         {},
         "AMD EPYC 7763 64-Core Processor",
         0,
         {},
         unknown_caches},
        // "model" and "model name" are different keys.
        {"no_model_name", "processor\t: 0\nmodel\t\t: 1\ncpu family\t: 25\n\n", "0-14\n", true, zen3_indexes, "unknown",
         15, zen3_caches, zen3_summary},
        {"no_cpuinfo", "", "0-14\n", true, zen3_indexes, "unknown", 15, zen3_caches, zen3_summary},
        {"empty_model_value", "model name\t:   \nmodel name\t: Second Line\n", "0-14\n", true, zen3_indexes,
         "Second Line", 15, zen3_caches, zen3_summary},
        {"long_line_first", long_line_cpuinfo(), "0-14\n", true, zen3_indexes, "After The Line", 15, zen3_caches,
         zen3_summary},
        {"model_name_cut_to_fit", long_model_cpuinfo(), "0-14\n", true, zen3_indexes, std::string(127, 'A'), 15,
         zen3_caches, zen3_summary},
    };
}

class machine_info_tree : public ::testing::TestWithParam<tree_case>
{
};

TEST_P(machine_info_tree, reads_every_fact)
{
    const tree_case &c = GetParam();
    temp_tree tree;
    if (!c.cpuinfo.empty())
        tree.write("cpuinfo", c.cpuinfo);
    if (c.cpu0_dir)
        tree.make_dir("sys/cpu0");
    if (c.online != nullptr)
        tree.write("sys/online", c.online);
    for (const sysfs_index &index : c.indexes)
        write_index(tree, index);

    machine_info m;
    memset(&m, 0x5a, sizeof m);
    read_machine_info(tree.path("cpuinfo").c_str(), tree.path("sys").c_str(), &m);

    EXPECT_EQ(std::string(m.cpu_model), c.model);
    EXPECT_EQ(m.logical_cpus, c.logical_cpus != 0 ? c.logical_cpus : online_cpus_by_sysconf());
    expect_caches(m, c.caches);
    EXPECT_EQ(summary_of(m), c.summary);
}

INSTANTIATE_TEST_SUITE_P(cases, machine_info_tree, ::testing::ValuesIn(tree_cases()),
                         [](const ::testing::TestParamInfo<tree_case> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// One bad file in an otherwise readable entry: that entry is dropped, and the
// good one beside it is read as usual.

struct bad_field_case {
    const char *name;
    const char *file;     // which of the four files is bad
    const char *content;  // null: the file is missing
};

const bad_field_case bad_field_cases[] = {
    {"level_missing", "level", nullptr},
    {"level_empty", "level", ""},
    {"level_zero", "level", "0"},
    {"level_word", "level", "two"},
    {"level_trailing_text", "level", "2x"},
    {"level_negative", "level", "-2"},
    {"type_missing", "type", nullptr},
    {"type_unknown", "type", "Trace"},
    {"type_lower_case", "type", "unified"},
    {"size_missing", "size", nullptr},
    {"size_empty", "size", ""},
    {"size_suffix_only", "size", "K"},
    {"size_bad_suffix", "size", "512X"},
    {"size_space_inside", "size", "512 K"},
    {"size_zero", "size", "0K"},
    {"size_negative", "size", "-512K"},
    {"size_overflows_number", "size", "99999999999999999999K"},
    {"size_overflows_with_suffix", "size", "17179869184G"},
    {"shared_missing", "shared_cpu_list", nullptr},
    {"shared_empty", "shared_cpu_list", ""},
    {"shared_open_range", "shared_cpu_list", "0-"},
    {"shared_no_start", "shared_cpu_list", "-3"},
    {"shared_reversed_range", "shared_cpu_list", "3-1"},
    {"shared_empty_item", "shared_cpu_list", "0,,1"},
    {"shared_trailing_comma", "shared_cpu_list", "0,1,"},
    {"shared_repeated", "shared_cpu_list", "0,0"},
    {"shared_descending", "shared_cpu_list", "4,1"},
    {"shared_overlap", "shared_cpu_list", "0-3,2-5"},
    {"shared_space_separated", "shared_cpu_list", "0 1"},
    {"shared_mask_form", "shared_cpu_list", "00000003"},
    {"size_leading_zero", "size", "0512K"},
    {"shared_cpu_number_huge", "shared_cpu_list", "0-99999999999"},
};

class machine_info_bad_field : public ::testing::TestWithParam<bad_field_case>
{
};

TEST_P(machine_info_bad_field, drops_only_that_entry)
{
    const bad_field_case &c = GetParam();
    temp_tree tree;
    write_index(tree, zen3_indexes[0]);
    sysfs_index bad = {"index1", "2", "Unified", "512K", "0-1"};
    const char **field = strcmp(c.file, "level") == 0  ? &bad.level
                         : strcmp(c.file, "type") == 0 ? &bad.type
                         : strcmp(c.file, "size") == 0 ? &bad.size
                                                       : &bad.shared_cpu_list;
    *field = c.content;
    write_index(tree, bad);

    machine_info m;
    read_machine_info(tree.path("cpuinfo").c_str(), tree.path("sys").c_str(), &m);
    expect_caches(m, {zen3_caches[0]});
}

INSTANTIATE_TEST_SUITE_P(cases, machine_info_bad_field, ::testing::ValuesIn(bad_field_cases),
                         [](const ::testing::TestParamInfo<bad_field_case> &info) {
                             return std::string(info.param.name);
                         });

// A value is the whole file: one that turns to junk only after the first few
// thousand bytes is junk, and a very long file is never read past the end of
// a buffer (the sanitizer build checks the latter).
TEST(machine_info_files, long_values_are_read_whole)
{
    temp_tree tree;
    write_index(tree, zen3_indexes[0]);
    const std::string tail = std::string(20000, ' ') + "junk";
    const std::string level = "2" + tail, type = "Unified" + tail, size = "512K" + tail, shared = "0" + tail;
    const std::string digits(20000, '1');
    write_index(tree, {"index1", level.c_str(), "Unified", "512K", "0"});
    write_index(tree, {"index2", "2", type.c_str(), "512K", "0"});
    write_index(tree, {"index3", "2", "Unified", size.c_str(), "0"});
    write_index(tree, {"index4", "2", "Unified", "512K", shared.c_str()});
    write_index(tree, {"index5", "2", "Unified", digits.c_str(), "0"});
    tree.write("sys/online", "0-3" + tail);

    machine_info m;
    read_machine_info(tree.path("cpuinfo").c_str(), tree.path("sys").c_str(), &m);
    expect_caches(m, {zen3_caches[0]});
    EXPECT_EQ(m.logical_cpus, online_cpus_by_sysconf());
}

// ---------------------------------------------------------------------------
// The online CPU count, with sysconf standing in for a list it cannot read.

struct online_case {
    const char *name;
    const char *online;  // null: no online file
    int expected;        // 0: what sysconf reports
};

const online_case online_cases[] = {
    {"single", "0\n", 1},      {"range", "0-14\n", 15}, {"pair", "0,8\n", 2},    {"ranges", "0-3,8-11\n", 8},
    {"mixed", "0,2-3,7\n", 4}, {"missing", nullptr, 0}, {"garbled", "all\n", 0}, {"empty", "\n", 0},
};

class machine_info_online : public ::testing::TestWithParam<online_case>
{
};

TEST_P(machine_info_online, counts_the_list)
{
    const online_case &c = GetParam();
    temp_tree tree;
    tree.make_dir("sys");
    if (c.online != nullptr)
        tree.write("sys/online", c.online);

    machine_info m;
    read_machine_info(tree.path("cpuinfo").c_str(), tree.path("sys").c_str(), &m);
    EXPECT_EQ(m.logical_cpus, c.expected != 0 ? c.expected : online_cpus_by_sysconf());
}

INSTANTIATE_TEST_SUITE_P(cases, machine_info_online, ::testing::ValuesIn(online_cases),
                         [](const ::testing::TestParamInfo<online_case> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The summary line on its own: units, plurals, and buffers too small for it.

machine_info one_cache(uint64_t size_bytes, int shared_by_cpus)
{
    machine_info m = {};
    m.cache_count = 1;
    m.caches[0] = {2, "Unified", size_bytes, shared_by_cpus};
    return m;
}

struct summary_case {
    const char *name;
    uint64_t size_bytes;
    int shared_by_cpus;
    const char *expected;
    int caches_errno;  // why other entries could not be read; 0 for none
};

const summary_case summary_cases[] = {
    {"kibibytes", 48 << 10, 1, "L2 48 KiB (1 CPU)", 0},
    {"not_a_whole_mebibyte", 1536 << 10, 2, "L2 1536 KiB (2 CPUs)", 0},
    {"mebibytes", 32 << 20, 15, "L2 32 MiB (15 CPUs)", 0},
    {"gibibytes", 2ull << 30, 64, "L2 2 GiB (64 CPUs)", 0},
    {"not_a_whole_kibibyte", 1000, 1, "L2 1000 B (1 CPU)", 0},
    {"one_byte_over", (1ull << 20) + 1, 1, "L2 1048577 B (1 CPU)", 0},
    {"other_entries_unreadable", 48 << 10, 1, "L2 48 KiB (1 CPU); other entries unreadable: Too many open files",
     EMFILE},
};

class cache_summary : public ::testing::TestWithParam<summary_case>
{
};

TEST_P(cache_summary, formats_size_and_sharing)
{
    const summary_case &c = GetParam();
    machine_info m = one_cache(c.size_bytes, c.shared_by_cpus);
    m.caches_errno = c.caches_errno;
    EXPECT_EQ(summary_of(m), c.expected);
}

INSTANTIATE_TEST_SUITE_P(cases, cache_summary, ::testing::ValuesIn(summary_cases),
                         [](const ::testing::TestParamInfo<summary_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(cache_summary_buffer, is_cut_short_and_terminated)
{
    machine_info m = {};
    m.cache_count = 4;
    for (int i = 0; i < 4; i++)
        m.caches[i] = {zen3_caches[i].level, "", zen3_caches[i].size_bytes, zen3_caches[i].shared_by_cpus};
    strcpy(m.caches[0].type, "Data");
    strcpy(m.caches[1].type, "Instruction");
    strcpy(m.caches[2].type, "Unified");
    strcpy(m.caches[3].type, "Unified");

    // Every length from nothing to the whole line: the text is always the
    // same prefix, and nothing beyond `size` is written.
    const std::string whole = zen3_summary;
    for (size_t size = 0; size <= whole.size() + 1; size++) {
        SCOPED_TRACE("buffer of " + std::to_string(size));
        std::vector<char> buf(size + 8, '#');
        format_cache_summary(&m, buf.data(), size);
        if (size > 0) {
            EXPECT_EQ(std::string(buf.data()), whole.substr(0, size - 1));
        }
        EXPECT_EQ(std::string(buf.begin() + (long)size, buf.end()), std::string(8, '#'));
    }
}

TEST(cache_summary_buffer, ignores_a_count_beyond_the_table)
{
    machine_info m = one_cache(32 << 10, 1);
    m.cache_count = 1000;
    for (int i = 1; i < 8; i++)
        m.caches[i] = m.caches[0];
    char buf[1024];
    format_cache_summary(&m, buf, sizeof buf);
    std::string expected = "L2 32 KiB (1 CPU)";
    for (int i = 1; i < 8; i++)
        expected += ", L2 32 KiB (1 CPU)";
    EXPECT_EQ(std::string(buf), expected);
}

// ---------------------------------------------------------------------------
// errno is the driver's error report; none of these functions may change it,
// whether or not the files they look for exist.

TEST(machine_facts_errno, is_left_as_it_was)
{
    temp_tree tree;
    write_index(tree, {"index0", "1", "Data", "32X", "0"});
    const std::string missing = tree.path("no/such/dir");
    const std::string present = tree.path("sys");

    const std::pair<const char *, std::string> roots[] = {{"missing", missing}, {"garbled", present}};
    for (const auto &root : roots) {
        SCOPED_TRACE(root.first);
        machine_info m;
        errno = EXDEV;
        read_machine_info((root.second + "/cpuinfo").c_str(), root.second.c_str(), &m);
        EXPECT_EQ(errno, EXDEV);
        EXPECT_STREQ(m.cpu_model, "unknown");
        EXPECT_EQ(m.cache_count, 0);

        char buf[64];
        errno = EXDEV;
        format_cache_summary(&m, buf, sizeof buf);
        EXPECT_EQ(errno, EXDEV);
    }

    errno = EXDEV;
    (void)monotonic_seconds();
    EXPECT_EQ(errno, EXDEV);
    (void)timer_resolution_seconds();
    EXPECT_EQ(errno, EXDEV);
    (void)measure_clock_ghz();
    EXPECT_EQ(errno, EXDEV);
}

// ---------------------------------------------------------------------------
// This machine. Bounds are physical, not timing: load on a shared machine can
// slow a measurement several-fold without leaving them.

TEST(machine_live, monotonic_clock_never_goes_back)
{
    double previous = monotonic_seconds();
    EXPECT_GT(previous, 0.0);
    for (int i = 0; i < 100000; i++) {
        double now = monotonic_seconds();
        ASSERT_GE(now, previous) << "read " << i;
        previous = now;
    }
}

TEST(machine_live, timer_resolution_is_below_a_millisecond)
{
    double resolution = timer_resolution_seconds();
    EXPECT_GT(resolution, 0.0);
    EXPECT_LT(resolution, 1e-3);
}

TEST(machine_live, clock_rate_is_physical)
{
    double ghz = measure_clock_ghz();
    EXPECT_GE(ghz, 0.2);
    EXPECT_LE(ghz, 10.0);
    RecordProperty("clock_ghz", std::to_string(ghz));
}

TEST(machine_live, real_tree_reads_consistently)
{
    machine_info m;
    read_machine_info("/proc/cpuinfo", "/sys/devices/system/cpu", &m);
    EXPECT_EQ(m.logical_cpus, online_cpus_by_sysconf());
    EXPECT_GT(strlen(m.cpu_model), 0u);
    ASSERT_GE(m.cache_count, 0);
    ASSERT_LE(m.cache_count, 8);
    for (int i = 0; i < m.cache_count; i++) {
        SCOPED_TRACE("cache entry " + std::to_string(i));
        const cache_info &c = m.caches[i];
        EXPECT_GE(c.level, 1);
        EXPECT_TRUE(strcmp(c.type, "Data") == 0 || strcmp(c.type, "Instruction") == 0 || strcmp(c.type, "Unified") == 0)
            << c.type;
        EXPECT_GT(c.size_bytes, 0u);
        EXPECT_GE(c.shared_by_cpus, 1);
        if (i > 0) {
            EXPECT_GE(c.level, m.caches[i - 1].level);
        }
    }
}

}  // namespace
