// Writes what one build of the kernel module leaves in memory, case by case,
// so that the builds of different profiles can be compared bit for bit.
//
// A case is one kernel of the kernel table, one arrangement of a, b and c,
// one input pattern, one element count n and one starting offset of a within
// a 32-byte block (0, 8, 16 or 24 bytes). The counts 0 to 9, with those
// offsets, take a vector loop through every way of peeling single elements
// before it and running a remainder after it; the long counts reach the
// interleaved main loops, their vector epilogues and the scalar ends after
// them, in every build (below). Each case starts from fresh arrays and prints
// one line:
//
//   <kernel> layout=<...> pattern=<...> n=<n> offset=<bytes>[ nan_payload=any] | a=<hex,...> b=<hex,...> c=<hex,...>
//
// with the 64-bit pattern of each of the n elements of a, b and c after the
// call. "nan_payload=any" marks the cases in which one operation may meet two
// NaNs with different payloads: which payload survives depends on the operand
// order an instruction was given, and multiplication and addition may be
// commuted, so there only the NaN itself is common to every build. The first line names the profile. A store outside a[0..n) is reported
// on standard error and ends the program with status 1; on a processor that
// lacks the profile's features the program prints why and exits with 77.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "aikern.h"
#include "build_profile.h"
#include "cpu_features.h"
#include "float_bits.h"

namespace
{

using kernel_fn = void (*)(double *, double *, double *, uint64_t);

struct kernel_entry {
    const char *name;
    kernel_fn run;
    bool writes_a;   // in-place kernels store into a[0..n); sink kernels store nothing
    bool reads_b_c;  // only these see a difference between arrangements of b and c
};

// Every row of the kernel table. Each array a kernel uses costs 8 bytes read
// per element, so a kernel that reads more than 8 reads b or c.
const kernel_entry kernels[] = {
#define ROOFLINE_KERNEL_ENTRY(function, label, flops, read, written, bound, set) \
    {#function, function, (written) > 0, (read) > 8},
    ROOFLINE_KERNELS(ROOFLINE_KERNEL_ENTRY)
#undef ROOFLINE_KERNEL_ENTRY
};

// Where b and c start, in elements from a. The separate arrangement puts them
// at other offsets within their 32-byte blocks than a; the others overlap a
// in the ways that a vector loop must detect and leave to single elements.
// With a negative offset b or c reads what earlier iterations wrote into a,
// so a NaN made in one element flows into the following ones.
struct layout {
    const char *name;
    int b_offset, c_offset;
    bool chains() const { return b_offset < 0 || c_offset < 0; }
};

const layout layouts[] = {
    {"separate", 13, 26}, {"b=a", 0, 13},    {"c=a", 13, 0},    {"b=c=a", 0, 0},   {"c=a+1", 13, 1},  {"c=a-1", 13, -1},
    {"c=a-2", 13, -2},    {"c=a-3", 13, -3}, {"c=a-4", 13, -4}, {"b=a-1", -1, 13}, {"b=a-3", -3, 13},
};

// The long counts, with b and c apart from a and from each other, at the
// same offsets within their 32-byte blocks as in the separate arrangement.
// 131 and 200 elements run the main loop of every build at least once (the
// sweep's loops walk three thirds of the array, 4 vectors of each per pass:
// 32 elements of a third in the 8-wide build), 131 with a vector epilogue
// after it (43 elements in each third: 32 + 8 + 3 there) and both with the
// two single elements beyond the thirds.
const layout apart = {"apart", 213, 426};
const int long_counts[] = {131, 200};

constexpr int max_n = 9;
constexpr int block_elements = 640;
// a starts this many elements into the block plus the case's offset: room for
// the negative offsets of b and c before it, and for b or c 426 elements on
// with the longest count.
constexpr int a_base = 8;

// A fixed pseudo-random 64-bit value for each index (splitmix64).
uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

const double inf = std::numeric_limits<double>::infinity();

// The input patterns: element i of array `which` (0 for a, 1 for b, 2 for c).
double negative(int which, int i)
{
    return -(1.25 + i) * (which + 1) - 0.375 * which;
}

double zeros(int which, int i)
{
    static const double v[3][4] = {{0.0, -0.0, -0.0, 0.0}, {-0.0, 3.0, 0.0, -2.0}, {0.0, -0.0, 0.0, -0.0}};
    return v[which][(i + which) % 4];
}

double infinities(int which, int i)
{
    static const double v[3][5] = {
        {inf, -inf, 2.0, -inf, 0.0},
        {0.0, 2.0, inf, -1.0, -inf},
        {-inf, inf, 1.0, -inf, -0.0},
    };
    return v[which][i % 5];
}

// A NaN with a payload of its own for each array and element; quiet or
// signalling and of either sign, as the element index picks.
double nan_for(int which, int i)
{
    uint64_t payload = (uint64_t)(which * 16 + i + 1) << (4 * which);
    switch (i % 3) {
    case 0:
        return from_bits(0x7ff8000000000000ULL | payload);
    case 1:
        return from_bits(0xfff8000000000000ULL | payload);
    default:
        return from_bits(0x7ff0000000000000ULL | payload);  // signalling
    }
}

// At most one NaN per element: in a, in b, in c or in none of them. A sole NaN
// operand decides the result's payload, so every build must agree on it
// unless the arrays chain.
double nans(int which, int i)
{
    return i % 4 == which ? nan_for(which, i) : 1.5 + i - which;
}

// Two or three NaNs per element.
double nan_pairs(int which, int i)
{
    bool nan = which == 0 || (i % 3 == 0 ? which == 1 : i % 3 == 1 ? which == 2 : true);
    return nan ? nan_for(which, i) : 2.0 + i;
}

// Subnormal inputs, and normal ones whose products fall into the subnormal
// range or below it.
double subnormals(int which, int i)
{
    switch ((i + which) % 4) {
    case 0:
        return std::ldexp((double)(i + 1), -1074);
    case 1:
        return -std::ldexp(1.0 + i / 8.0, -1030);
    case 2:
        return std::ldexp(1.0, -537 + i);
    default:
        return std::ldexp(1.0 + which / 4.0, -70);
    }
}

// Full 53-bit significands in [1, 2) with varied signs and exponents.
double many_bits(int which, int i)
{
    uint64_t r = mix((uint64_t)(which * 100 + i));
    int exponent = (int)(r >> 60) % 5 - 2;
    double x = std::ldexp(from_bits(0x3ff0000000000000ULL | (r & 0x000fffffffffffffULL)), exponent);
    return (r >> 59) & 1 ? -x : x;
}

// Values whose products pass the largest finite binary64.
double overflow(int which, int i)
{
    static const double v[3][4] = {
        {1e20, -1e160, 1.7e308, -3e19},
        {1e300, -1e200, 2.0, 1e300},
        {-1e300, 1e308, -inf, 1.0},
    };
    return v[which][i % 4];
}

// Products that round to 1 in magnitude before an addition of -1 or +1:
// (1 + e)(1 - e) + -1 for a multiply-add, and x * x + x near -1 for the rounds
// of kernel_8_1_fuseaware. A single rounding keeps what two roundings lose.
double cancellation(int which, int i)
{
    double e = std::ldexp((double)(i + 1), -30);
    double sign = i % 2 ? -1.0 : 1.0;
    switch (which) {
    case 0:
        return sign * (1.0 + e);
    case 1:
        return 1.0 - e;
    default:
        return -sign;
    }
}

enum nan_inputs { no_nans, lone_nans, meeting_nans };

struct pattern {
    const char *name;
    double (*value)(int which, int i);
    nan_inputs nans;
};

const pattern patterns[] = {
    {"negative", negative, no_nans},         {"zeros", zeros, no_nans},
    {"infinities", infinities, no_nans},     {"nans", nans, lone_nans},
    {"nan_pairs", nan_pairs, meeting_nans},  {"subnormals", subnormals, no_nans},
    {"many_bits", many_bits, no_nans},       {"overflow", overflow, no_nans},
    {"cancellation", cancellation, no_nans},
};

// Whether one operation of the case may meet two different NaNs. The kernels
// that use a alone meet one NaN at most, a[i] in every operand; NaNs that the
// arithmetic makes from infinities all have the same bit pattern.
bool nan_payload_free(const kernel_entry &k, const layout &l, const pattern &p)
{
    return k.reads_b_c && (p.nans == meeting_nans || (p.nans == lone_nans && l.chains()));
}

// Filler around and between the arrays: a signalling NaN with a recognisable
// payload that changes with the position, so a stray store shows where it went.
uint64_t filler_bits(int position)
{
    return 0x7ff4f111e0000000ULL | (uint64_t)position;
}

void print_array(const char *label, const double *x, int n)
{
    std::printf(" %s=", label);
    for (int i = 0; i < n; i++)
        std::printf("%s%016" PRIx64, i ? "," : "", bits_of(x[i]));
}

// Runs one case and prints its line; false when the kernel stored outside
// the elements it may write.
bool run_case(const kernel_entry &k, const layout &l, const pattern &p, int n, int offset_bytes)
{
    alignas(32) double block[block_elements];
    for (int i = 0; i < block_elements; i++)
        block[i] = from_bits(filler_bits(i));
    double *a = block + a_base + offset_bytes / 8;
    double *b = a + l.b_offset;
    double *c = a + l.c_offset;
    // Where arrays overlap, a's values win over b's and both over c's.
    for (int i = 0; i < n; i++)
        c[i] = p.value(2, i);
    for (int i = 0; i < n; i++)
        b[i] = p.value(1, i);
    for (int i = 0; i < n; i++)
        a[i] = p.value(0, i);
    double before[block_elements];
    std::memcpy(before, block, sizeof block);

    k.run(a, b, c, (uint64_t)n);

    bool contained = true;
    for (int i = 0; i < block_elements; i++) {
        bool writable = k.writes_a && block + i >= a && block + i < a + n;
        if (!writable && bits_of(block[i]) != bits_of(before[i])) {
            std::fprintf(stderr,
                         "kernel_results_dump: %s layout=%s pattern=%s n=%d offset=%d changed element %td of a\n",
                         k.name, l.name, p.name, n, offset_bytes, (block + i) - a);
            contained = false;
        }
    }
    std::printf("%s layout=%s pattern=%s n=%d offset=%d%s |", k.name, l.name, p.name, n, offset_bytes,
                nan_payload_free(k, l, p) ? " nan_payload=any" : "");
    print_array("a", a, n);
    print_array("b", b, n);
    print_array("c", c, n);
    std::printf("\n");
    return contained;
}

}  // namespace

int main()
{
    const build_profile *profile = current_build_profile();
    char missing[64];
    if (cpu_features_missing(profile->required_features, cpu_features_available(), missing, sizeof missing) > 0) {
        std::printf("this processor lacks %s; the %s kernels cannot run here\n", missing, profile->name);
        return 77;
    }
    std::printf("profile %s\n", profile->name);
    bool contained = true;
    for (const kernel_entry &k : kernels)
        for (const layout &l : layouts) {
            if (!k.reads_b_c && std::strcmp(l.name, "separate") != 0)
                continue;
            for (const pattern &p : patterns)
                for (int n = 0; n <= max_n; n++)
                    for (int offset_bytes = 0; offset_bytes < 32; offset_bytes += 8)
                        contained &= run_case(k, l, p, n, offset_bytes);
        }
    for (const kernel_entry &k : kernels)
        for (const pattern &p : patterns)
            for (int n : long_counts)
                for (int offset_bytes = 0; offset_bytes < 32; offset_bytes += 8)
                    contained &= run_case(k, apart, p, n, offset_bytes);
    return contained ? 0 : 1;
}
