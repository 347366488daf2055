// The driver's two refusals: naming the processor features a kernel build
// needs but the processor lacks, and deciding whether the arrays fit in the
// memory the process can get (read from fixture procfs and cgroup files); and
// the arrays in huge pages, with the reading of how much of them the kernel
// gave in such pages.
#include <gtest/gtest.h>

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <utility>
#include <vector>

#include "cpu_features.h"
#include "huge_pages.h"
#include "memory_limit.h"
#include "temp_tree.h"

namespace
{

// Runs the driver's processor check, its memory check and its huge page helpers on inputs whose
// answers are known, mostly as tables of cases. A loop over a table of named cases puts the case's
// description in a SCOPED_TRACE, so a failure tells which case it was. The obtainable memory is
// read through a fixture: a case's texts are written into a fresh temporary tree, and the paths of
// its three files then go to the function under test. The huge page tests first map and touch real
// memory and ask for its share, then parse a fixed listing from a memory stream, where exact byte
// counts can be expected.
const unsigned avx = CPU_FEATURE_AVX;
const unsigned fma3 = CPU_FEATURE_FMA3;
const unsigned avx2 = CPU_FEATURE_AVX2;
const unsigned avx512f = CPU_FEATURE_AVX512F;
// What the fused vector builds need.
const unsigned avx_fma_build = avx | avx2 | fma3;
// One bit more than avx_fma_build, so a processor that offers just the smaller set lacks exactly
// AVX-512F, and the table can expect a count of 1 there.
const unsigned avx512_fma_build = avx | avx2 | fma3 | avx512f;

// required and available are bit masks of the constants above. count is the number of bits set in
// required but not in available; a bit set only in available changes nothing.
struct missing_case {
    const char *what;
    unsigned required, available;
    int count;
    // The names come in a fixed order, AVX, AVX2, FMA3, AVX-512F, joined by " and ". The string is
    // empty when nothing is missing.
    const char *names;
};

// The cases with several missing features pin the order of the names as well as the count: with
// avx_fma_build required and only AVX available, the result is 2 and "AVX2 and FMA3". A feature
// that is present does not make up for another one: AVX required with only FMA3 available still
// gives 1 and "AVX".
const missing_case missing_cases[] = {
    {"nothing required, nothing available", 0, 0, 0, ""},
    {"nothing required, everything available", 0, avx | fma3, 0, ""},
    {"AVX required and present", avx, avx, 0, ""},
    {"AVX required and present with more", avx, avx | fma3, 0, ""},
    {"AVX required, only FMA3 present", avx, fma3, 1, "AVX"},
    {"AVX required, nothing present", avx, 0, 1, "AVX"},
    {"both required, only FMA3 missing", avx | fma3, avx, 1, "FMA3"},
    {"both required, only AVX missing", avx | fma3, fma3, 1, "AVX"},
    {"both required, both missing", avx | fma3, 0, 2, "AVX and FMA3"},
    {"both required and present", avx | fma3, avx | fma3, 0, ""},
    {"FMA3 required, nothing present", fma3, 0, 1, "FMA3"},
    {"avx512_fma on an AVX2 and FMA3 core", avx512_fma_build, avx_fma_build, 1, "AVX-512F"},
    {"avx512_fma on an AVX-512 core", avx512_fma_build, avx512_fma_build, 0, ""},
    {"avx_fma on an AVX-only core", avx_fma_build, avx, 2, "AVX2 and FMA3"},
    {"avx_fma on an AVX2 and FMA3 core", avx_fma_build, avx_fma_build, 0, ""},
    {"avx512_fma on a baseline x86-64 core", avx512_fma_build, 0, 4, "AVX and AVX2 and FMA3 and AVX-512F"},
};

TEST(CpuFeaturesMissing, NamesEachRequiredFeatureThatIsNotAvailable)
{
    for (const missing_case &c : missing_cases) {
        SCOPED_TRACE(c.what);
        // The longest expected text, with all four names, takes 34 characters and a terminator, so
        // no case here is cut short.
        char buf[64];
        // Filled with non-zero bytes so that the cases expecting an empty string pass only if the
        // function writes the terminator itself.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(cpu_features_missing(c.required, c.available, buf, sizeof buf), c.count);
        EXPECT_STREQ(buf, c.names);
    }
}

TEST(CpuFeaturesMissing, ShortBufferHoldsATerminatedPrefixAndNothingBeyond)
{
    const std::string full = "AVX and FMA3";
    // The text has 12 characters, so the sizes run from 0 to 13. 13 is the first size that holds
    // all of it with its terminator; at 0 there is not even room for the terminator.
    for (size_t size = 0; size <= full.size() + 1; size++) {
        SCOPED_TRACE("buffer of " + std::to_string(size) + " bytes");
        // Larger than the greatest size passed, 13, so a write just past the given size still
        // lands inside this array, where the loop below can see it.
        char buf[32];
        std::memset(buf, '#', sizeof buf);
        // The count does not depend on how much of the text fits.
        EXPECT_EQ(cpu_features_missing(avx | fma3, 0, buf, size), 2);
        // Starts at size, the first byte the function was not given. With size 0 this covers the
        // whole array, so nothing at all may be written then.
        for (size_t i = size; i < sizeof buf; i++)
            ASSERT_EQ(buf[i], '#') << "byte " << i << " written";
        if (size > 0) {
            // The search stops at size, and the assertion after it ends the test if no terminator
            // is found. Building a std::string from buf first would read on through the '#' bytes
            // and past the end of the array.
            const void *end = std::memchr(buf, '\0', size);
            ASSERT_NE(end, nullptr) << "not terminated within the buffer";
            // One byte goes to the terminator: a size of 6 leaves room for five characters, "AVX
            // a".
            EXPECT_EQ(std::string(buf), full.substr(0, size - 1));
        }
    }
}

// The question is whether count arrays of n elements, 8 bytes each, fit in memory bytes. An exact
// fit counts as fitting: 1000 * 8 * 3 = 24000.
struct fit_case {
    const char *what;
    uint64_t n, count, memory;
    bool fits;
};

// As an amount of memory this also stands for no known limit, which is what
// obtainable_memory_bytes is expected to return when it can find no figure.
const uint64_t max = UINT64_MAX;

// The large cases separate a true comparison from one made on a wrapped product. For n = 2^60 and
// three arrays, n * 8 is 2^63 and still fits in 64 bits, but times 3 it wraps back to 2^63, which
// is below max and would look as if it fitted. Zero elements fit in any memory, even none.
const fit_case fit_cases[] = {
    {"three arrays fill memory exactly", 1000, 3, 24000, true},
    {"one byte short", 1000, 3, 23999, false},
    {"one array in the same memory", 1000, 1, 24000, true},
    {"no elements", 0, 3, 1, true},
    {"no memory left refuses one element", 1, 1, 0, false},
    {"no memory left takes no elements", 0, 3, 0, true},
    {"n * 8 wraps to 0", UINT64_C(1) << 61, 1, max, false},
    {"n * 8 just below the wrap", (UINT64_C(1) << 61) - 1, 1, max, true},
    // 768614336404564651 * 24 = 2^64 + 8: the product wraps to 8 bytes.
    {"n * 8 fits, times 3 wraps to a small number", UINT64_C(768614336404564651), 3, 1000000, false},
    {"n * 24 just below the wrap", max / 24, 3, max, true},
    {"n * 8 = 2^63, times 3 wraps", UINT64_C(1) << 60, 3, max, false},
    {"no known limit still refuses what would wrap", UINT64_C(1) << 61, 3, max, false},
    {"no known limit accepts any size that does not wrap", 1000, 3, max, true},
};

TEST(ArraysFitInMemory, ComparesTheTotalWithoutOverflow)
{
    // n, count and memory are printed on failure because the description alone does not give the
    // numbers.
    for (const fit_case &c : fit_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(arrays_fit_in_memory(c.n, c.count, c.memory), c.fits)
            << "n=" << c.n << " count=" << c.count << " memory=" << c.memory;
    }
}

// The memory a process can get, from a fixture /proc/meminfo,
// /proc/self/cgroup and /proc/self/mountinfo, and a cgroup v2 hierarchy
// mounted in the fixture tree.
const uint64_t MiB = UINT64_C(1) << 20;
// MemAvailable in meminfo_1g is 1048576 kB, and times 1024 that is 2^30 bytes. A case that uses it
// therefore expects GiB unless a cgroup lowers the figure.
const uint64_t GiB = UINT64_C(1) << 30;

// "MemAvailable" of 1 GiB, among the lines that surround it.
const char meminfo_1g[] = "MemTotal:       24678072 kB\n"
                          "MemFree:        20000000 kB\n"
                          "MemAvailable:    1048576 kB\n"
                          "Buffers:          123456 kB\n";

// The process in /user/app of the hierarchy; a v1 line before it.
const char cgroup_user_app[] = "4:memory:/user/app\n0::/user/app\n";

// A v1 mount first, then the cgroup v2 one; MOUNT stands for the fixture's
// mount point, ROOT for the mount's root within the hierarchy.
const char mountinfo_v2[] = "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
                            "46 36 0:42 ROOT MOUNT rw,nosuid,nodev shared:9 - cgroup2 cgroup2 rw\n";
// Holds neither MOUNT nor ROOT, so write_memory_fixture writes it unchanged, and it offers no
// mount of type cgroup2.
const char mountinfo_v1_only[] = "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

// One system as the process would find it, and the bytes it can get there. The start is
// MemAvailable, or physical if that cannot be read; a cgroup limit can only lower it.
struct obtainable_case {
    const char *what;
    const char *meminfo;                                     // null: no such file
    const char *cgroup;                                      // null: no such file
    const char *mountinfo;                                   // null: no such file
    const char *root;                                        // the mount's root within the hierarchy
    // Pairs of a path relative to the mount point and the whole content of that file.
    std::vector<std::pair<std::string, std::string>> files;  // below the mount point
    // Zero means that this is not known either. Where meminfo_1g is used physical is 8 GiB, so a
    // result taken from the wrong source differs from the expected 1 GiB.
    uint64_t physical;                                       // what sysconf would report
    uint64_t expected;
};

// The newline matches how the kernel ends these files, so the parser has to accept it while still
// refusing other trailing characters, as in "123abc".
std::string number(uint64_t v)
{
    return std::to_string(v) + "\n";
}

// Built once, on the first call, and kept until the program ends, so the returned reference stays
// valid for the loop that walks it.
const std::vector<obtainable_case> &obtainable_cases()
{
    // At each level from the process's own cgroup up to the mount's root, the room is memory.max
    // less memory.current, and the smallest one counts: a parent with 256 MiB and 64 MiB used
    // leaves 192 MiB. Usage above the limit gives 0 and does not wrap. An unreadable memory.max
    // means no limit at that level, an unreadable memory.current no usage. /docker/c10 begins with
    // the characters of /docker/c1 but does not lie below it, so paths have to be compared by
    // whole components.
    static const std::vector<obtainable_case> cases = {
        {"no cgroup v2 line: available memory",
         meminfo_1g,
         "4:memory:/user/app\n",
         mountinfo_v2,
         "/",
         {{"user/app/memory.max", number(64 * MiB)}},
         8 * GiB,
         GiB},
        {"memory.max is max",
         meminfo_1g,
         cgroup_user_app,
         mountinfo_v2,
         "/",
         {{"user/app/memory.max", "max\n"}, {"user/app/memory.current", number(MiB)}},
         8 * GiB,
         GiB},
        {"a limit below the available memory",
         meminfo_1g,
         cgroup_user_app,
         mountinfo_v2,
         "/",
         {{"user/app/memory.max", number(512 * MiB)}, {"user/app/memory.current", number(128 * MiB)}},
         8 * GiB,
         384 * MiB},
        {"a limit above the available memory",
         meminfo_1g,
         cgroup_user_app,
         mountinfo_v2,
         "/",
         {{"user/app/memory.max", number(4 * GiB)}, {"user/app/memory.current", number(MiB)}},
         8 * GiB,
         GiB},
        {"the parent's limit binds",
         meminfo_1g,
         cgroup_user_app,
         mountinfo_v2,
         "/",
         {{"user/memory.max", number(256 * MiB)},
          {"user/memory.current", number(64 * MiB)},
          {"user/app/memory.max", "max\n"},
          {"user/app/memory.current", number(32 * MiB)}},
         8 * GiB,
         192 * MiB},
        {"the own limit binds below the parent's",
         meminfo_1g,
         cgroup_user_app,
         mountinfo_v2,
         "/",
         {{"user/memory.max", number(512 * MiB)},
          {"user/memory.current", number(0)},
          {"user/app/memory.max", number(128 * MiB)},
          {"user/app/memory.current", number(0)}},
         8 * GiB,
         128 * MiB},
        {"usage above the limit leaves nothing",
         meminfo_1g,
         cgroup_user_app,
         mountinfo_v2,
         "/",
         {{"user/app/memory.max", number(100 * MiB)}, {"user/app/memory.current", number(200 * MiB)}},
         8 * GiB,
         0},
        {"no memory.current: the limit alone",
         meminfo_1g,
         cgroup_user_app,
         mountinfo_v2,
         "/",
         {{"user/app/memory.max", number(256 * MiB)}},
         8 * GiB,
         256 * MiB},
        {"no memory.max (the controller is off there)",
         meminfo_1g,
         cgroup_user_app,
         mountinfo_v2,
         "/",
         {{"user/app/memory.current", number(GiB)}},
         8 * GiB,
         GiB},
        {"a word in memory.max",
         meminfo_1g,
         cgroup_user_app,
         mountinfo_v2,
         "/",
         {{"user/app/memory.max", "lots\n"}},
         8 * GiB,
         GiB},
        {"trailing characters in memory.max",
         meminfo_1g,
         cgroup_user_app,
         mountinfo_v2,
         "/",
         {{"user/app/memory.max", "123abc\n"}},
         8 * GiB,
         GiB},
        {"a negative memory.max",
         meminfo_1g,
         cgroup_user_app,
         mountinfo_v2,
         "/",
         {{"user/app/memory.max", "-5\n"}},
         8 * GiB,
         GiB},
        {"an empty memory.max",
         meminfo_1g,
         cgroup_user_app,
         mountinfo_v2,
         "/",
         {{"user/app/memory.max", ""}},
         8 * GiB,
         GiB},
        {"a memory.max beyond 64 bits",
         meminfo_1g,
         cgroup_user_app,
         mountinfo_v2,
         "/",
         {{"user/app/memory.max", "99999999999999999999\n"}},
         8 * GiB,
         GiB},
        {"a garbled memory.current counts as none",
         meminfo_1g,
         cgroup_user_app,
         mountinfo_v2,
         "/",
         {{"user/app/memory.max", number(256 * MiB)}, {"user/app/memory.current", "x\n"}},
         8 * GiB,
         256 * MiB},
        {"no meminfo: physical memory", nullptr, nullptr, nullptr, "/", {}, 2 * GiB, 2 * GiB},
        {"no MemAvailable line: physical memory",
         "MemTotal:       24678072 kB\n",
         nullptr,
         nullptr,
         "/",
         {},
         2 * GiB,
         2 * GiB},
        {"MemAvailable not a number", "MemAvailable:   lots kB\n", nullptr, nullptr, "/", {}, 2 * GiB, 2 * GiB},
        {"MemAvailable in another unit", "MemAvailable:   12 MB\n", nullptr, nullptr, "/", {}, 2 * GiB, 2 * GiB},
        {"MemAvailable beyond 64 bits of bytes",
         "MemAvailable:   99999999999999999 kB\n",
         nullptr,
         nullptr,
         "/",
         {},
         2 * GiB,
         2 * GiB},
        {"nothing known at all", nullptr, nullptr, nullptr, "/", {}, 0, UINT64_MAX},
        {"nothing known but the cgroup's limit",
         nullptr,
         cgroup_user_app,
         mountinfo_v2,
         "/",
         {{"user/app/memory.max", number(GiB)}, {"user/app/memory.current", number(0)}},
         0,
         GiB},
        {"no mountinfo: no cgroup",
         meminfo_1g,
         cgroup_user_app,
         nullptr,
         "/",
         {{"user/app/memory.max", number(64 * MiB)}},
         8 * GiB,
         GiB},
        {"no cgroup v2 mount",
         meminfo_1g,
         cgroup_user_app,
         mountinfo_v1_only,
         "/",
         {{"user/app/memory.max", number(64 * MiB)}},
         8 * GiB,
         GiB},
        {"no cgroup file",
         meminfo_1g,
         nullptr,
         mountinfo_v2,
         "/",
         {{"user/app/memory.max", number(64 * MiB)}},
         8 * GiB,
         GiB},
        {"a garbled cgroup file",
         meminfo_1g,
         "garbage\n",
         mountinfo_v2,
         "/",
         {{"user/app/memory.max", number(64 * MiB)}},
         8 * GiB,
         GiB},
        {"the hierarchy's root cgroup",
         meminfo_1g,
         "0::/\n",
         mountinfo_v2,
         "/",
         {{"memory.max", number(512 * MiB)}},
         8 * GiB,
         512 * MiB},
        // A container's view: the mount shows the hierarchy from /docker/c1 on.
        {"a mount of a subtree",
         meminfo_1g,
         "0::/docker/c1/app\n",
         mountinfo_v2,
         "/docker/c1",
         {{"app/memory.max", number(256 * MiB)}},
         8 * GiB,
         256 * MiB},
        {"a mount of a subtree, limited at its root",
         meminfo_1g,
         "0::/docker/c1/app\n",
         mountinfo_v2,
         "/docker/c1",
         {{"memory.max", number(128 * MiB)}, {"app/memory.max", number(256 * MiB)}},
         8 * GiB,
         128 * MiB},
        {"a cgroup outside the mount's subtree",
         meminfo_1g,
         "0::/docker/c10/app\n",
         mountinfo_v2,
         "/docker/c1",
         {{"app/memory.max", number(64 * MiB)}, {"memory.max", number(64 * MiB)}},
         8 * GiB,
         GiB},
    };
    return cases;
}

// Writes a case's files below tree and returns where they are. The mount
// point's name holds a blank, which mountinfo writes as \040.
memory_files write_memory_fixture(const temp_tree &tree, const obtainable_case &c, std::string paths[3])
{
    const std::string mount = tree.path("cgroup v2");
    // Made even when the case has no files of its own, so that the mount point named in mountinfo
    // exists.
    tree.make_dir("cgroup v2");
    for (const auto &file : c.files)
        tree.write("cgroup v2/" + file.first, file.second);
    // All three paths are set whether or not the file gets written. A null text in the case thus
    // becomes a path to a file that does not exist, which is the situation such a case describes.
    paths[0] = tree.path("meminfo");
    paths[1] = tree.path("cgroup");
    paths[2] = tree.path("mountinfo");
    if (c.meminfo)
        tree.write("meminfo", c.meminfo);
    if (c.cgroup)
        tree.write("cgroup", c.cgroup);
    if (c.mountinfo) {
        // A copy, because the placeholders are replaced in place and the same constant text serves
        // many cases.
        std::string text = c.mountinfo;
        std::string escaped_mount = mount;
        // The doubled backslash in the source is a single one in the file. Fields in mountinfo are
        // separated by blanks, so a bare blank would end the mount point after "cgroup" and shift
        // the fields behind it.
        escaped_mount.replace(escaped_mount.find(' '), 1, "\\040");
        // The check for npos is needed because mountinfo_v1_only has neither key, and
        // std::string::replace throws when its position is beyond the end of the text.
        for (auto [key, value] : {std::pair<std::string, std::string>{"MOUNT", escaped_mount}, {"ROOT", c.root}})
            if (text.find(key) != std::string::npos)
                text.replace(text.find(key), key.size(), value);
        tree.write("mountinfo", text);
    }
    // These pointers lead into the caller's strings, so paths must outlive the use of the result
    // and must not be changed meanwhile.
    return memory_files{paths[0].c_str(), paths[1].c_str(), paths[2].c_str()};
}

TEST(ObtainableMemory, IsTheAvailableMemoryLoweredToEachCgroupLimit)
{
    for (const obtainable_case &c : obtainable_cases()) {
        SCOPED_TRACE(c.what);
        // A new tree for each case: files left by an earlier one would be found by a case that
        // expects them to be missing or sets no limit.
        temp_tree tree;
        std::string paths[3];
        memory_files files = write_memory_fixture(tree, c, paths);
        // A value that a failed open of a missing file does not set, so the cases with absent
        // files show whether errno is put back.
        errno = EDOM;
        EXPECT_EQ(obtainable_memory_bytes(&files, c.physical), c.expected);
        EXPECT_EQ(errno, EDOM) << "errno changed";
    }
}

TEST(ObtainableMemory, OnThisMachineIsAtMostThePhysicalMemory)
{
    // /proc/meminfo has MemAvailable on every kernel since 3.14, so the
    // figure is known, and it never exceeds the memory there is.
    uint64_t physical = physical_memory_bytes();
    // Zero stands for an unknown amount and would make the upper bound below meaningless, so the
    // test stops here in that case.
    ASSERT_GT(physical, 0u);
    // Reads the live files. The machine running the test may itself be under a cgroup limit, so
    // only bounds are checked, not a figure.
    uint64_t obtainable = obtainable_memory_bytes(&system_memory_files, physical);
    EXPECT_LE(obtainable, physical);
    EXPECT_GT(obtainable, 0u);
}

const uint64_t huge = HUGE_PAGE_BYTES;

TEST(HugePageSpan, RoundsUpToWholeHugePages)
{
    // Pairs of a size in bytes and its expected span. A size that is already a multiple stays as
    // it is, and one byte more adds a whole huge page.
    const uint64_t cases[][2] = {
        {1, huge}, {8, huge}, {huge - 1, huge}, {huge, huge}, {huge + 1, 2 * huge}, {5 * huge + 8, 6 * huge}};
    for (const auto &c : cases)
        EXPECT_EQ(huge_page_span(c[0]), c[1]) << "bytes=" << c[0];
}

TEST(MapHugePageSpan, GivesAZeroedAlignedSpanAndReportsItsPages)
{
    // Just over one huge page, so the span is two: the mapping must cover 2 * huge although only 8
    // bytes of the second page are asked for.
    const uint64_t bytes = huge + 8;
    const uint64_t span = huge_page_span(bytes);
    void *maps[2];
    for (void *&m : maps) {
        m = map_huge_page_span(bytes);
        ASSERT_NE(m, nullptr);
        // A huge page can back only a range that starts on a multiple of its size, so a mapping
        // placed elsewhere could not be filled with them from its first byte.
        EXPECT_EQ((uintptr_t)m % huge, 0u);
    }
    // The second mapping in 4 kB pages only: its share of huge pages is nil,
    // whatever the first one got.
    if (madvise(maps[1], span, MADV_NOHUGEPAGE) != 0)
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    // The pages are touched after the madvise call, not before: the advice governs how later page
    // faults are served and does not split huge pages already given.
    for (void *m : maps) {
        unsigned char *p = (unsigned char *)m;
        // One byte in every 4 kB is enough to bring in each page. The write matters as well as the
        // read, since reading untouched anonymous memory can be served by a shared zero page that
        // is not counted as the mapping's own.
        for (uint64_t i = 0; i < span; i += 4096) {
            ASSERT_EQ(p[i], 0) << "byte " << i;
            p[i] = 1;
        }
    }
    // The share is a fraction from 0 to 1; a negative value means that smaps gave no usable
    // answer, and the test is then skipped.
    double second = huge_page_share(&maps[1], 1, bytes);
    if (second < 0.0)
        GTEST_SKIP() << "/proc/self/smaps does not tell";
    EXPECT_EQ(second, 0.0);
    // Both spans have the same length and the second has no huge pages. Even if the first is
    // wholly in huge pages, that makes 2 * huge out of 4 * huge, which is the 0.5 allowed below.
    double both = huge_page_share(maps, 2, bytes);
    EXPECT_GE(both, 0.0);
    EXPECT_LE(both, 0.5);
    // A mapping that is not one: smaps cannot account for it.
    void *elsewhere = (char *)maps[0] + huge;
    // The range starts halfway through the first mapping and is 4 * huge long, while only huge
    // bytes of that mapping remain from there. The address is compared with the listing and not
    // read through.
    EXPECT_EQ(huge_page_share(&elsewhere, 1, 4 * huge), -1.0);
    // Unmapped by span, not bytes: munmap rounds a length up to ordinary pages only, so passing
    // bytes would leave most of the second huge page mapped.
    for (void *m : maps)
        munmap(m, span);
}

// A listing in the form of /proc/<pid>/smaps, cut to the lines that matter.
const char smaps_listing[] = "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/roofline_avx\n"
                             "Size:                328 kB\n"
                             "AnonHugePages:        0 kB\n"
                             // wholly within the first range
                             "7f0000000000-7f0000200000 rw-p 00000000 00:00 0\n"
                             "Size:               2048 kB\n"
                             "AnonHugePages:     2048 kB\n"
                             // reaches past the first range: its pages are not only the arrays'
                             "7f0000200000-7f0000600000 rw-p 00000000 00:00 0\n"
                             "AnonHugePages:     4096 kB\n"
                             // the second and third ranges, merged into one mapping
                             "7f0000600000-7f0000a00000 rw-p 00000000 00:00 0\n"
                             "AnonHugePages:     2048 kB\n"
                             // within the fourth range, but without a figure
                             "7f0000c00000-7f0000e00000 rw-p 00000000 00:00 0\n"
                             "Size:               2048 kB\n"
                             "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0          [stack]\n"
                             "AnonHugePages:     2048 kB\n";

struct smaps_case {
    const char *what;
    int first, count;  // ranges[first .. first + count)
    // Expected totals in kB, the unit of the listing; the checks multiply them by 1024 because the
    // function reports bytes.
    uint64_t mapped_kb, huge_kb;
};

TEST(SmapsHugePageBytes, CountsOnlyMappingsWithinTheRangesThatReportTheirPages)
{
    // The first range ends in the middle of the listing's third mapping. The second and third
    // touch at 0x7f0000800000, so the merged mapping lies within the two taken together but within
    // neither alone.
    const byte_range ranges[] = {{0x7f0000000000, 0x7f0000400000},
                                 {0x7f0000600000, 0x7f0000800000},
                                 {0x7f0000800000, 0x7f0000a00000},
                                 {0x7f0000c00000, 0x7f0000e00000}};
    // With all four ranges the first mapping adds 2048 kB, all in huge pages, and the merged one
    // 4096 kB, of which 2048 are. The merged mapping has no Size line, so its length has to come
    // from its addresses. The mapping in the fourth range has no AnonHugePages line and adds to
    // neither total; the figure that follows belongs to the stack.
    const smaps_case cases[] = {
        {"all four ranges", 0, 4, 2048 + 4096, 2048 + 2048},
        {"the merged mapping is not within the second range alone", 1, 1, 0, 0},
        {"a mapping without AnonHugePages", 3, 1, 0, 0},
    };
    for (const smaps_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Opened anew for each case because reading uses up the stream. The length leaves out the
        // terminating zero, so the stream ends with the last newline, and mode "r" means the
        // constant text behind the cast is not written to.
        FILE *f = fmemopen((void *)smaps_listing, sizeof smaps_listing - 1, "r");
        ASSERT_NE(f, nullptr);
        // Starting from 1 rather than 0 shows, in the cases that expect nothing, that the function
        // sets both totals itself instead of adding to what it finds.
        huge_page_count pages = {1, 1};
        EXPECT_EQ(smaps_huge_page_bytes(f, &ranges[c.first], c.count, &pages), 0);
        EXPECT_EQ(pages.mapped_bytes, c.mapped_kb * 1024);
        EXPECT_EQ(pages.huge_bytes, c.huge_kb * 1024);
        fclose(f);
    }
}

TEST(SmapsHugePageBytes, RefusesAListingWithoutMappings)
{
    // The first line has a valid figure but no address line before it, so there is no mapping it
    // could belong to.
    const char text[] = "AnonHugePages:     2048 kB\nnot a listing\n";
    // Covers the whole address space, so the refusal cannot be due to mappings falling outside the
    // range.
    const byte_range range = {0, UINTPTR_MAX};
    FILE *f = fmemopen((void *)text, sizeof text - 1, "r");
    ASSERT_NE(f, nullptr);
    huge_page_count pages;
    // Differs from the test above, where a listing with mappings but none in the ranges returns 0
    // with zero totals. Here -1 says that the text was no listing at all.
    EXPECT_EQ(smaps_huge_page_bytes(f, &range, 1, &pages), -1);
    fclose(f);
}

}  // namespace
