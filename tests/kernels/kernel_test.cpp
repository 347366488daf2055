// The kernels as one build profile compiles them. This file is compiled into
// one program per profile (ROOFLINE_TEST_PROFILE names it), linked with that
// profile's kernel objects and identity, so every code generation meets the
// same expectations.
//
// This file is compiled with the default flags and -ffp-contract=off: its own
// arithmetic rounds every multiplication and addition separately, and std::fma
// stands for the one rounding of a contracted multiply-add. Every reference
// result below is formed that way, never by calling into the kernel module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "aikern.h"
#include "build_profile.h"
#include "cpu_features.h"
#include "float_bits.h"

#ifndef ROOFLINE_TEST_PROFILE
#error "kernel_test.cpp is compiled once per profile, with ROOFLINE_TEST_PROFILE naming it"
#endif

namespace
{

using kernel_fn = void (*)(double *, double *, double *, uint64_t);

struct kernel_entry {
    const char *name;
    kernel_fn run;
};

// Every row of the kernel table, with the cost its row states.
struct table_entry {
    kernel_entry kernel;
    const kernel_cost &cost;
};

const table_entry all_kernels[] = {
#define ROOFLINE_KERNEL_ENTRY(function, ...) {{#function, function}, kernel_costs[function##_id]},
    ROOFLINE_KERNELS(ROOFLINE_KERNEL_ENTRY)
#undef ROOFLINE_KERNEL_ENTRY
};

// The rows of the table that pass `keep`, in its order.
std::vector<table_entry> kernels_where(bool (*keep)(const kernel_cost &))
{
    std::vector<table_entry> kept;
    for (const table_entry &t : all_kernels)
        if (keep(t.cost))
            kept.push_back(t);
    return kept;
}

const double inf = std::numeric_limits<double>::infinity();
const double qnan = std::numeric_limits<double>::quiet_NaN();

std::string describe(double x)
{
    char text[64];
    std::snprintf(text, sizeof text, "%a (0x%016llx)", x, (unsigned long long)bits_of(x));
    return text;
}

// Bit-for-bit equality, so that the sign of zero and NaN payloads count.
testing::AssertionResult same_bits(double actual, double expected)
{
    if (bits_of(actual) == bits_of(expected))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << describe(actual) << ", expected " << describe(expected);
}

// The IEEE result: any NaN where a NaN is due (which operand's payload
// survives is the processor's choice), otherwise the exact bit pattern.
testing::AssertionResult ieee_result(double actual, double expected)
{
    if (std::isnan(expected)) {
        if (std::isnan(actual))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "got " << describe(actual) << ", expected a NaN";
    }
    return same_bits(actual, expected);
}

// Arrays live in blocks whose every element outside the array holds this
// signalling NaN, a bit pattern that arithmetic never produces: a kernel that
// stores one element too many, before or after, changes it.
constexpr uint64_t guard_bits = 0x7ff4dead0bad0c0dULL;
// More than one 512-bit vector of guards on either side, so that a vector
// store that starts in range and runs past the end is caught too.
constexpr size_t guard_elements = 16;

class KernelTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The kernels of a profile may use instructions this processor lacks;
        // running them would end the program with SIGILL.
        char missing[64];
        if (cpu_features_missing(current_build_profile()->required_features, cpu_features_available(), missing,
                                 sizeof missing)
            > 0)
            GTEST_SKIP() << "this processor lacks " << missing;
    }

    void TearDown() override
    {
        for (size_t k = 0; k < blocks_.size(); k++) {
            const block &b = *blocks_[k];
            for (size_t i = 0; i < b.storage.size(); i++) {
                if (i >= b.begin && i < b.begin + b.length)
                    continue;
                EXPECT_EQ(bits_of(b.storage[i]), guard_bits) << "array " << k << " was written at element "
                                                             << (long long)i - (long long)b.begin << " of " << b.length;
            }
        }
    }

    // A fresh array holding `values`, starting `shift` elements past a 32-byte
    // boundary and surrounded by guards.
    double *guarded(const std::vector<double> &values, size_t shift = 0)
    {
        auto b = std::make_unique<block>();
        // Up to 3 elements go to reaching the boundary and up to 3 to the shift.
        b->storage.assign(guard_elements + 3 + 3 + values.size() + guard_elements, from_bits(guard_bits));
        size_t begin = guard_elements;
        while (reinterpret_cast<uintptr_t>(&b->storage[begin]) % 32 != 0)
            begin++;
        b->begin = begin + shift;
        b->length = values.size();
        std::copy(values.begin(), values.end(), b->storage.begin() + b->begin);
        double *first = &b->storage[b->begin];
        blocks_.push_back(std::move(b));
        return first;
    }

    static bool contracted() { return current_build_profile()->fma_contraction; }

    // x * y + z as this profile computes it: one rounding when it contracts,
    // otherwise a rounded product and a rounded sum.
    static double mul_add(double x, double y, double z)
    {
        if (contracted())
            return std::fma(x, y, z);
        double product = x * y;
        return product + z;
    }

  private:
    struct block {
        std::vector<double> storage;
        size_t begin = 0;
        size_t length = 0;
    };
    std::vector<std::unique_ptr<block>> blocks_;
};

// x * x * ... * x with `factors` factors, one rounded multiplication at a
// time from the left.
double product_chain(double x, int factors)
{
    double product = x;
    for (int i = 1; i < factors; i++)
        product = product * x;
    return product;
}

void expect_unchanged(const double *array, const std::vector<double> &before, const char *which)
{
    for (size_t i = 0; i < before.size(); i++)
        EXPECT_TRUE(same_bits(array[i], before[i])) << which << "[" << i << "]";
}

TEST_F(KernelTest, ProfileIdentityIsTheOneThisProgramWasBuiltWith)
{
    // The identity comes from the build's row, like its compile options; the
    // code generation test holds the code to its width and fusing. Here: it
    // is this program's row, and what the row claims needs the features it
    // names, or the processor check would let a build die on SIGILL.
    const build_profile *current = current_build_profile();
    ASSERT_NE(current, nullptr);
    ASSERT_NE(current->name, nullptr);
    EXPECT_STREQ(current->name, ROOFLINE_TEST_PROFILE);
    const unsigned needs = current->required_features;
    switch (current->vector_width) {
    case 1:
    case 2:
        break;
    case 4:
        EXPECT_TRUE(needs & CPU_FEATURE_AVX) << "256-bit vectors need AVX";
        break;
    case 8:
        EXPECT_TRUE(needs & CPU_FEATURE_AVX512F) << "512-bit vectors need AVX-512F";
        break;
    default:
        ADD_FAILURE() << "no x86-64 vector holds " << current->vector_width << " binary64 values";
    }
    if (current->fma_contraction) {
        EXPECT_TRUE(needs & CPU_FEATURE_FMA3) << "a fused multiply-add needs FMA3";
    }
}

TEST_F(KernelTest, ZeroLengthTouchesNoElement)
{
    const std::vector<double> a_values = {1.5, -2.0, qnan, inf};
    const std::vector<double> b_values = {3.0, 0.0, -0.0, 7.25};
    const std::vector<double> c_values = {-1.0, 1e300, 4.0, -inf};
    for (const table_entry &t : all_kernels) {
        const kernel_entry &k = t.kernel;
        SCOPED_TRACE(k.name);
        double *a = guarded(a_values);
        double *b = guarded(b_values);
        double *c = guarded(c_values);
        k.run(a, b, c, 0);
        expect_unchanged(a, a_values, "a");
        expect_unchanged(b, b_values, "b");
        expect_unchanged(c, c_values, "c");
    }
}

// One element of an in-place kernel: its inputs and the IEEE result in a,
// the same whether or not the profile contracts.
struct element_case {
    double a, b, c;
    double expected;
};

struct element_table {
    kernel_entry kernel;
    std::vector<element_case> cases;
};

TEST_F(KernelTest, InPlaceKernelsGiveTheIeeeResultOfEachElement)
{
    const double two_17 = std::ldexp(1.0, 17);
    const double tiny = std::ldexp(1.0, -60);
    const double min_subnormal = std::ldexp(1.0, -1074);
    // b and c of the kernels that ignore them hold values that would change
    // any result they took part in.
    const double unused = -3.5;
    const std::vector<element_table> tables = {
        {{"kernel_1_16_simple", kernel_1_16_simple},
         {
             {3.0, unused, unused, 9.0},
             {-3.0, unused, unused, 9.0},
             {-0.0, unused, unused, 0.0},
             {-inf, unused, unused, inf},
             {qnan, unused, unused, qnan},
             {1e200, unused, unused, inf},
             {min_subnormal, unused, unused, 0.0},
             {0.1, unused, unused, 0.1 * 0.1},
         }},
        {{"kernel_1_16_fuseaware", kernel_1_16_fuseaware},
         {
             {2.0, 3.0, 4.0, 10.0},
             {-0.0, 5.0, -0.0, -0.0},
             {0.0, -5.0, 0.0, 0.0},
             {inf, 2.0, 1.0, inf},
             {inf, 0.0, 1.0, qnan},
             {inf, 2.0, -inf, qnan},
             {1.0, 1.0, -inf, -inf},
             {1.0, qnan, 1.0, qnan},
             {1.0, 1.0, qnan, qnan},
             {1e300, 1e10, -1e300, inf},
             {1e-300, 1e-300, min_subnormal, min_subnormal},
         }},
        {{"kernel_8_1_simple", kernel_8_1_simple},
         {
             {2.0, unused, unused, two_17},
             {-1.0, unused, unused, -1.0},
             {0.0, unused, unused, 0.0},
             {-0.0, unused, unused, -0.0},
             {-2.0, unused, unused, -two_17},
             {0.5, unused, unused, 1.0 / two_17},
             {inf, unused, unused, inf},
             {-inf, unused, unused, -inf},
             {qnan, unused, unused, qnan},
             {1e19, unused, unused, inf},
             {-1e19, unused, unused, -inf},
             {std::ldexp(1.0, -64), unused, unused, 0.0},
             // Full significands: every multiplication rounds, so regrouping
             // the chain (as by repeated squaring) changes the last bits.
             {0.1, unused, unused, product_chain(0.1, 17)},
             {1.0 + 1.0 / 3.0, unused, unused, product_chain(1.0 + 1.0 / 3.0, 17)},
             {-0.9, unused, unused, product_chain(-0.9, 17)},
             {1.1, unused, unused, product_chain(1.1, 17)},
         }},
        {{"kernel_8_1_fuseaware", kernel_8_1_fuseaware},
         {
             {0.0, unused, unused, 0.0},
             {-0.0, unused, unused, 0.0},
             {-1.0, unused, unused, 0.0},
             // tiny * tiny is far below half an ulp of tiny: every round
             // leaves the value as it was, contracted or not.
             {tiny, unused, unused, tiny},
             {inf, unused, unused, inf},
             {-inf, unused, unused, qnan},
             {qnan, unused, unused, qnan},
             {1e200, unused, unused, inf},
         }},
    };
    // Each table runs as one array, three times over, so that every case
    // passes through the vector loop as well as the single elements before
    // and after it.
    for (const element_table &t : tables) {
        SCOPED_TRACE(t.kernel.name);
        std::vector<double> a_values, b_values, c_values;
        for (int copy = 0; copy < 3; copy++)
            for (const element_case &e : t.cases) {
                a_values.push_back(e.a);
                b_values.push_back(e.b);
                c_values.push_back(e.c);
            }
        for (size_t shift = 0; shift < 4; shift++) {
            SCOPED_TRACE("a starts " + std::to_string(8 * shift) + " bytes past a 32-byte boundary");
            double *a = guarded(a_values, shift);
            double *b = guarded(b_values);
            double *c = guarded(c_values, 3 - shift);
            t.kernel.run(a, b, c, a_values.size());
            for (size_t i = 0; i < a_values.size(); i++) {
                const element_case &e = t.cases[i % t.cases.size()];
                EXPECT_TRUE(ieee_result(a[i], e.expected))
                    << "element " << i << ": a=" << describe(e.a) << " b=" << describe(e.b) << " c=" << describe(e.c);
            }
            expect_unchanged(b, b_values, "b");
            expect_unchanged(c, c_values, "c");
        }
    }
}

TEST_F(KernelTest, ASoleNaNOperandPassesItsPayloadThrough)
{
    // With one NaN among the operands the result is that NaN, made quiet,
    // with its payload; signalling NaNs raise no trap in the default
    // floating-point environment.
    const uint64_t quiet_bit = UINT64_C(1) << 51;
    const uint64_t payload_mask = quiet_bit - 1;
    const std::vector<double> nans = {
        from_bits(0x7ff8000000000123ULL),
        from_bits(0x7ff0000000000456ULL),
        from_bits(0xfff8dead00000789ULL),
        from_bits(0xfff0000000000001ULL),
    };
    struct case_t {
        kernel_entry kernel;
        int nan_in;  // 0, 1, 2: the NaN is in a, b or c
    };
    const case_t cases[] = {
        {{"kernel_1_16_simple", kernel_1_16_simple}, 0},       {{"kernel_8_1_simple", kernel_8_1_simple}, 0},
        {{"kernel_8_1_fuseaware", kernel_8_1_fuseaware}, 0},   {{"kernel_1_16_fuseaware", kernel_1_16_fuseaware}, 0},
        {{"kernel_1_16_fuseaware", kernel_1_16_fuseaware}, 1}, {{"kernel_1_16_fuseaware", kernel_1_16_fuseaware}, 2},
    };
    for (const case_t &k : cases) {
        SCOPED_TRACE(std::string(k.kernel.name) + ", the NaN in " + "abc"[k.nan_in]);
        std::vector<double> values[3];
        for (size_t i = 0; i < 3 * nans.size(); i++)
            for (int which = 0; which < 3; which++)
                values[which].push_back(which == k.nan_in ? nans[i % nans.size()] : 1.25 + (double)i);
        double *a = guarded(values[0], 1);
        double *b = guarded(values[1]);
        double *c = guarded(values[2]);
        k.kernel.run(a, b, c, values[0].size());
        for (size_t i = 0; i < values[0].size(); i++) {
            uint64_t input = bits_of(values[k.nan_in][i]);
            EXPECT_TRUE(std::isnan(a[i]) && (bits_of(a[i]) & quiet_bit)
                        && (bits_of(a[i]) & payload_mask) == (input & payload_mask))
                << "element " << i << ": got " << describe(a[i]) << " from " << describe(values[k.nan_in][i]);
        }
    }
}

TEST_F(KernelTest, ContractionDecidesTheMultiplyAddResult)
{
    // Where the exact product differs from the rounded one, one rounding
    // (fused) and two roundings (separate) part ways.
    struct case_t {
        const char *what;
        double a, b, c;
        double fused, separate;
    };
    const double e = std::ldexp(1.0, -30);
    const case_t cases[] = {
        // (1 + e)(1 - e) = 1 - 2^-60, which rounds to 1 before the addition.
        {"cancellation", 1.0 + e, 1.0 - e, -1.0, -std::ldexp(1.0, -60), 0.0},
        {"cancellation, mirrored", -(1.0 + e), 1.0 - e, 1.0, std::ldexp(1.0, -60), 0.0},
        // 10^400 is finite inside a fused operation; rounded, it is infinite.
        {"product beyond the range", 1e200, 1e200, -inf, -inf, qnan},
    };
    std::vector<double> a_values, b_values, c_values;
    for (const case_t &k : cases) {
        a_values.push_back(k.a);
        b_values.push_back(k.b);
        c_values.push_back(k.c);
    }
    double *a = guarded(a_values);
    double *b = guarded(b_values);
    double *c = guarded(c_values);
    kernel_1_16_fuseaware(a, b, c, a_values.size());
    for (size_t i = 0; i < a_values.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(ieee_result(a[i], contracted() ? cases[i].fused : cases[i].separate))
            << (contracted() ? "contracting" : "non-contracting") << " profile";
    }
    expect_unchanged(b, b_values, "b");
    expect_unchanged(c, c_values, "c");

    // Multiplications alone are the same in every profile.
    double *p = guarded({2.0});
    kernel_8_1_simple(p, b, c, 1);
    EXPECT_TRUE(same_bits(*p, std::ldexp(1.0, 17)));
}

TEST_F(KernelTest, EightRoundsFollowTheRecurrenceWithThisProfilesRounding)
{
    const double e = std::ldexp(1.0, -30);
    // Values whose rounds are exact (small integers, until the product passes
    // 2^53), values whose every round rounds, and values that cancel.
    const std::vector<double> starts = {
        1.0, 2.0, 3.0, 1.5, -0.5, -0.75, 0.1, -0.3, 1.0 + e, -1.0 + e, -1.0 - e, -2.0, std::ldexp(1.0, -600), 1e-3,
    };
    double *a = guarded(starts);
    kernel_8_1_fuseaware(a, nullptr, nullptr, starts.size());
    for (size_t i = 0; i < starts.size(); i++) {
        double x = starts[i];
        for (int round = 0; round < 8; round++)
            x = mul_add(x, x, x);
        EXPECT_TRUE(same_bits(a[i], x)) << "from " << describe(starts[i]);
    }
}

TEST_F(KernelTest, RoundsFromOnePassThroughTheExactProductsOfNeighbours)
{
    // One round of the eight is kernel_1_16_fuseaware with a, b and c the same
    // array. From 1 the rounds give x(x + 1) = 2, 6, 42, 1806, ..., exact in
    // binary64 as long as they stay below 2^53, whatever the rounding.
    double *a = guarded({1.0});
    uint64_t exact = 1;
    for (int round = 1; round <= 8; round++) {
        kernel_1_16_fuseaware(a, a, a, 1);
        if (exact < (UINT64_C(1) << 26)) {  // the next product stays below 2^53
            exact = exact * (exact + 1);
            EXPECT_EQ(*a, (double)exact) << "round " << round;
        }
    }

    // Eight single rounds and the eight-round kernel do the same operations.
    double *eight = guarded({1.0});
    kernel_8_1_fuseaware(eight, nullptr, nullptr, 1);
    EXPECT_TRUE(same_bits(*eight, *a));
}

TEST_F(KernelTest, SweepDoesHalfItsFlopsInRoundsOnEveryLoopPath)
{
    // Each sweep kernel of the table does its row's FLOPs per element in
    // place: half as many rounds x = x * 0.5 + 0.5, each a multiplication
    // and an addition (one fused multiply-add where the profile fuses).
    struct sweep {
        kernel_entry kernel;
        int rounds;
    };
    std::vector<sweep> sweeps;
    for (const table_entry &t : kernels_where([](const kernel_cost &c) { return c.set == KERNEL_SET_SWEEP; }))
        sweeps.push_back({t.kernel, t.cost.flops / 2});
    ASSERT_FALSE(sweeps.empty());
    // Starts whose every round is exact, or rounds in a way known in closed
    // form, contracted or not, so that each round count gives its own result:
    // - 1 + 2^52: the distance to 1 halves exactly, 1 + 2^(52-R) after R
    //   rounds up to 104; then 1 + 2^-53 ties to 1, which stays.
    // - 2^1000: every product is exact and 0.5 lies far below half an ulp,
    //   so the sum is the product: 2^(1000-R).
    // - 0, as statistics mode's arrays start: 1 - 2^-R up to 53 rounds, then
    //   1 - 2^-54 ties to 1.
    // and one whose rounds all round, from far away, so that the additions of
    // the last rounds show in the result after 128 rounds too: the test's own
    // rounds give it.
    auto closed_form = [](int start, int r) {
        switch (start) {
        case 0:
            return r <= 104 ? 1.0 + std::ldexp(1.0, 52 - r) : 1.0;
        case 1:
            return std::ldexp(1.0, 1000 - r);
        default:
            return r <= 53 ? 1.0 - std::ldexp(1.0, -r) : 1.0;
        }
    };
    const double far = -3.0e29 / 7.0;
    const std::vector<double> starts = {1.0 + std::ldexp(1.0, 52), std::ldexp(1.0, 1000), 0.0, far};
    // Every size up to three streams of two main-loop passes of sixteen
    // vectors and two vectors more, and two left over beyond the thirds:
    // the main loop, the vector epilogue, the scalar remainder and the tail
    // are each reached with every start in every position.
    const size_t width = (size_t)current_build_profile()->vector_width;
    const size_t largest = 3 * (2 * 16 * width + 2 * width) + 2;
    for (const sweep &k : sweeps) {
        SCOPED_TRACE(k.kernel.name);
        std::vector<double> expected;
        for (int s = 0; s < 3; s++)
            expected.push_back(closed_form(s, k.rounds));
        double x = far;
        for (int r = 0; r < k.rounds; r++)
            x = mul_add(x, 0.5, 0.5);
        expected.push_back(x);
        for (size_t n = 0; n <= largest; n++) {
            std::vector<double> values(n);
            for (size_t i = 0; i < n; i++)
                values[i] = starts[(i + n) % starts.size()];
            double *a = guarded(values, n % 4);
            k.kernel.run(a, nullptr, nullptr, n);
            int wrong = 0;
            for (size_t i = 0; i < n && wrong < 3; i++) {
                double want = expected[(i + n) % starts.size()];
                if (!same_bits(a[i], want)) {
                    wrong++;
                    ADD_FAILURE() << "n = " << n << ", element " << i << " from " << describe(values[i]) << ": got "
                                  << describe(a[i]) << ", expected " << describe(want);
                }
            }
        }
    }
}

TEST_F(KernelTest, SinkKernelsLeaveEveryArrayUnchanged)
{
    // NaN payloads, quiet and signalling, infinities, subnormals and values
    // whose products overflow: nothing a sink kernel computes may reach memory.
    const std::vector<double> a_values = {
        from_bits(0x7ff8000000000001ULL),
        from_bits(0x7ff0000000000002ULL),
        from_bits(0xfff8dead00000003ULL),
        inf,
        -inf,
        1e300,
        -1e300,
        std::ldexp(1.0, -1074),
        -std::ldexp(1.0, -1050),
        -0.0,
        0.1,
        3.0,
        -7.0,
    };
    const std::vector<double> b_values = {
        from_bits(0x7ff8000000000004ULL),
        2.0,
        from_bits(0x7ff4000000000005ULL),
        0.0,
        1e300,
        -inf,
        1e300,
        0.5,
        1e-300,
        qnan,
        -0.0,
        1.0 / 3.0,
        from_bits(0xfff0000000000006ULL),
    };
    const std::vector<double> c_values = {
        -1.0, from_bits(0x7ff8000000000007ULL), 0.0, -0.0, inf, 1e-310, 2.5, -2.5, 4.0,
        8.0,  from_bits(0x7ffc000000000008ULL), 1.0, -1.0,
    };
    // The kernels that store nothing to memory: every sink of the table.
    const std::vector<table_entry> sinks = kernels_where([](const kernel_cost &c) { return c.bytes_written == 0; });
    ASSERT_FALSE(sinks.empty());
    for (const table_entry &t : sinks) {
        const kernel_entry &k = t.kernel;
        SCOPED_TRACE(k.name);
        double *a = guarded(a_values, 1);
        double *b = guarded(b_values, 2);
        double *c = guarded(c_values, 3);
        k.run(a, b, c, a_values.size());
        expect_unchanged(a, a_values, "a");
        expect_unchanged(b, b_values, "b");
        expect_unchanged(c, c_values, "c");

        SCOPED_TRACE("a, b and c the same array");
        double *same = guarded(a_values);
        k.run(same, same, same, a_values.size());
        expect_unchanged(same, a_values, "a");
    }
}

TEST_F(KernelTest, OverlappingArgumentsGiveTheAscendingLoopsResult)
{
    // b and c as element offsets from a within one shared array. A negative
    // offset reads elements that earlier iterations have already rewritten;
    // within one vector of a, a vector loop would read them too early.
    struct layout {
        const char *what;
        int b_offset, c_offset;
    };
    const layout layouts[] = {
        {"c = a", 40, 0},
        {"b = a", 0, 40},
        {"a = b = c", 0, 0},
        {"c = a + 1", 40, 1},
        {"c = a - 1", 40, -1},
        {"c = a - 2", 40, -2},
        {"c = a - 3", 40, -3},
        {"c = a - 4", 40, -4},
        {"c = a - 5", 40, -5},
        {"b = a - 1", -1, 40},
        {"b = a + 3, c = a - 2", 3, -2},
    };
    const uint64_t n = 23;  // a vector loop, and single elements around it
    const int before = 5;   // room for the negative offsets
    std::vector<double> initial;
    for (int i = 0; i < before + 40 + (int)n; i++)
        initial.push_back(1.0 + (i % 11) / 7.0 - (i % 3) * 0.3);

    for (const layout &l : layouts) {
        SCOPED_TRACE(l.what);
        for (size_t shift = 0; shift < 4; shift++) {
            SCOPED_TRACE("shared array starts " + std::to_string(8 * shift) + " bytes past a 32-byte boundary");
            double *shared = guarded(initial, shift);
            double *a = shared + before;
            kernel_1_16_fuseaware(a, a + l.b_offset, a + l.c_offset, n);

            std::vector<double> expected = initial;
            double *ra = expected.data() + before;
            for (ptrdiff_t i = 0; i < (ptrdiff_t)n; i++)
                ra[i] = mul_add(ra[i], ra[i + l.b_offset], ra[i + l.c_offset]);
            for (size_t i = 0; i < initial.size(); i++)
                EXPECT_TRUE(same_bits(shared[i], expected[i])) << "a[" << (long long)i - before << "]";
        }
    }
}

}  // namespace
