// The driver's two refusals that are pure functions: naming the processor
// features a kernel build needs but the processor lacks, and deciding whether
// the arrays fit in memory; and the arrays in huge pages, with the reading of
// how much of them the kernel gave in such pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>

#include "cpu_features.h"
#include "huge_pages.h"
#include "memory_limit.h"

namespace {

// Checks the driver's helpers against tables of inputs and expected results, with the row's
// description in the trace of a failure. The huge page tests go from rounding a size, through
// mapping real memory and asking the kernel about it, to counting in a fixed listing. That last
// step gives the same figures on any machine, while the real mappings depend on the kernel and may
// end in a skip.
const unsigned avx = CPU_FEATURE_AVX;
const unsigned fma3 = CPU_FEATURE_FMA3;
const unsigned avx2 = CPU_FEATURE_AVX2;
const unsigned avx512f = CPU_FEATURE_AVX512F;
// What the fused vector builds need.
const unsigned avx_fma_build = avx | avx2 | fma3;
// A superset of the AVX2 build's needs, so a core that has just those lacks exactly one feature,
// AVX-512F.
const unsigned avx512_fma_build = avx | avx2 | fma3 | avx512f;

// count is the number of features in required but not in available; names is their text joined by
// " and ", empty when nothing is missing.
struct missing_case {
    const char *what;
    unsigned required, available;
    int count;
    const char *names;
};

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
        char buf[64];
        // The filler makes the empty-name rows count: the buffer compares equal to "" only if the
        // function wrote a terminator.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(cpu_features_missing(c.required, c.available, buf, sizeof buf), c.count);
        EXPECT_STREQ(buf, c.names);
    }
}

TEST(CpuFeaturesMissing, ShortBufferHoldsATerminatedPrefixAndNothingBeyond)
{
    const std::string full = "AVX and FMA3";
    // The full text has 12 characters, so sizes run from 0 to 13, the first that holds it with its
    // terminator. A size of 5 must give "AVX " and the terminator.
    for (size_t size = 0; size <= full.size() + 1; size++) {
        SCOPED_TRACE("buffer of " + std::to_string(size) + " bytes");
        char buf[32];
        std::memset(buf, '#', sizeof buf);
        // The count does not depend on how much of the text fits.
        EXPECT_EQ(cpu_features_missing(avx | fma3, 0, buf, size), 2);
        // For size 0 this starts at the first byte, so the function may write nothing at all, not
        // even a terminator.
        for (size_t i = size; i < sizeof buf; i++)
            ASSERT_EQ(buf[i], '#') << "byte " << i << " written";
        if (size > 0) {
            // The terminator is looked for within size bytes first, so that building a string from
            // buf below cannot run on into the filler.
            const void *end = std::memchr(buf, '\0', size);
            ASSERT_NE(end, nullptr) << "not terminated within the buffer";
            EXPECT_EQ(std::string(buf), full.substr(0, size - 1));
        }
    }
}

// n is the number of 8-byte elements in an array, count the number of arrays and memory the bytes
// available, where 0 means unknown and accepts any size.
struct fit_case {
    const char *what;
    uint64_t n, count, memory;
    bool fits;
};

const uint64_t max = UINT64_MAX;

// The large rows are chosen so that a plain 64-bit product would give the wrong answer. For 2^60
// elements in three arrays, 2^63 * 3 wraps to 2^63, which is below max and would seem to fit. One
// array of 2^61 - 1 elements takes 2^64 - 8 bytes, which does fit.
const fit_case fit_cases[] = {
    {"three arrays fill memory exactly", 1000, 3, 24000, true},
    {"one byte short", 1000, 3, 23999, false},
    {"one array in the same memory", 1000, 1, 24000, true},
    {"no elements", 0, 3, 1, true},
    {"n * 8 wraps to 0", UINT64_C(1) << 61, 1, max, false},
    {"n * 8 just below the wrap", (UINT64_C(1) << 61) - 1, 1, max, true},
    // 768614336404564651 * 24 = 2^64 + 8: the product wraps to 8 bytes.
    {"n * 8 fits, times 3 wraps to a small number", UINT64_C(768614336404564651), 3, 1000000, false},
    {"n * 24 just below the wrap", max / 24, 3, max, true},
    {"n * 8 = 2^63, times 3 wraps", UINT64_C(1) << 60, 3, max, false},
    {"unknown memory accepts what would wrap", UINT64_C(1) << 61, 3, 0, true},
    {"unknown memory accepts any size", 1000, 3, 0, true},
};

TEST(ArraysFitInMemory, ComparesTheTotalWithoutOverflow)
{
    for (const fit_case &c : fit_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(arrays_fit_in_memory(c.n, c.count, c.memory), c.fits)
            << "n=" << c.n << " count=" << c.count << " memory=" << c.memory;
    }
}

const uint64_t huge = HUGE_PAGE_BYTES;

TEST(HugePageSpan, RoundsUpToWholeHugePages)
{
    // Pairs of a size in bytes and its expected span. An exact multiple stays as it is, while one
    // byte more takes another whole page.
    const uint64_t cases[][2] = {{1, huge}, {8, huge}, {huge - 1, huge}, {huge, huge}, {huge + 1, 2 * huge},
                                 {5 * huge + 8, 6 * huge}};
    for (const auto &c : cases)
        EXPECT_EQ(huge_page_span(c[0]), c[1]) << "bytes=" << c[0];
}

TEST(MapHugePageSpan, GivesAZeroedAlignedSpanAndReportsItsPages)
{
    // Eight bytes over one huge page, so each mapping spans two and the rounding inside
    // map_huge_page_span is exercised too.
    const uint64_t bytes = huge + 8;
    const uint64_t span = huge_page_span(bytes);
    void *maps[2];
    for (void *&m : maps) {
        m = map_huge_page_span(bytes);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ((uintptr_t)m % huge, 0u);
    }
    // The second mapping in 4 kB pages only: its share of huge pages is nil,
    // whatever the first one got.
    if (madvise(maps[1], span, MADV_NOHUGEPAGE) != 0)
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    // Pages get their memory when first touched, so this must come after the madvise call: pages
    // already given would not follow the advice.
    for (void *m : maps) {
        unsigned char *p = (unsigned char *)m;
        // One byte in every 4 kB is read to see that it is zero, then written, since a read alone
        // need not give the page memory of its own.
        for (uint64_t i = 0; i < span; i += 4096) {
            ASSERT_EQ(p[i], 0) << "byte " << i;
            p[i] = 1;
        }
    }
    // A negative share means that the kernel's figures could not be had, which is different from a
    // share of zero.
    double second = huge_page_share(&maps[1], 1, bytes);
    if (second < 0.0)
        GTEST_SKIP() << "/proc/self/smaps does not tell";
    EXPECT_EQ(second, 0.0);
    double both = huge_page_share(maps, 2, bytes);
    EXPECT_GE(both, 0.0);
    // The second mapping adds no huge pages, so even if the first is wholly in them the share is 2
    // pages of 4, or 0.5.
    EXPECT_LE(both, 0.5);
    // A mapping that is not one: smaps cannot account for it.
    void *elsewhere = (char *)maps[0] + huge;
    // The address lies one huge page into the first mapping, with one page left there, yet the
    // size claimed is four.
    EXPECT_EQ(huge_page_share(&elsewhere, 1, 4 * huge), -1.0);
    // The unmapping takes the rounded span, since the mapping is longer than the bytes asked for.
    for (void *m : maps)
        munmap(m, span);
}

// A listing in the form of /proc/<pid>/smaps, cut to the lines that matter.
const char smaps_listing[] =
    "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/roofline_avx\n"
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

// The expected figures are in kB, as in the listing, and are multiplied by 1024 for the
// comparison.
struct smaps_case {
    const char *what;
    int first, count;  // ranges[first .. first + count)
    uint64_t mapped_kb, huge_kb;
};

TEST(SmapsHugePageBytes, CountsOnlyMappingsWithinTheRangesThatReportTheirPages)
{
    // The second and third ranges touch at 0x7f0000800000, so the merged 4096 kB mapping lies
    // within the two together but in neither alone.
    const byte_range ranges[] = {{0x7f0000000000, 0x7f0000400000},
                                 {0x7f0000600000, 0x7f0000800000},
                                 {0x7f0000800000, 0x7f0000a00000},
                                 {0x7f0000c00000, 0x7f0000e00000}};
    // With all four ranges, the 2048 kB mapping and the merged 4096 kB one count, with 2048 kB in
    // huge pages each. The mapping that runs past the first range and the one without a figure add
    // nothing, not even to the mapped bytes.
    const smaps_case cases[] = {
        {"all four ranges", 0, 4, 2048 + 4096, 2048 + 2048},
        {"the merged mapping is not within the second range alone", 1, 1, 0, 0},
        {"a mapping without AnonHugePages", 3, 1, 0, 0},
    };
    for (const smaps_case &c : cases) {
        SCOPED_TRACE(c.what);
        FILE *f = fmemopen((void *)smaps_listing, sizeof smaps_listing - 1, "r");
        ASSERT_NE(f, nullptr);
        // Starting from 1 shows that the function sets both totals itself: two of the cases expect
        // exactly 0.
        huge_page_count pages = {1, 1};
        EXPECT_EQ(smaps_huge_page_bytes(f, &ranges[c.first], c.count, &pages), 0);
        EXPECT_EQ(pages.mapped_bytes, c.mapped_kb * 1024);
        EXPECT_EQ(pages.huge_bytes, c.huge_kb * 1024);
        fclose(f);
    }
}

TEST(SmapsHugePageBytes, RefusesAListingWithoutMappings)
{
    const char text[] = "AnonHugePages:     2048 kB\nnot a listing\n";
    // The range covers nearly the whole address space, so the refusal comes from the lack of a
    // mapping line and not from a mapping falling outside.
    const byte_range range = {0, UINTPTR_MAX};
    FILE *f = fmemopen((void *)text, sizeof text - 1, "r");
    ASSERT_NE(f, nullptr);
    huge_page_count pages;
    EXPECT_EQ(smaps_huge_page_bytes(f, &range, 1, &pages), -1);
    fclose(f);
}

}  // namespace
