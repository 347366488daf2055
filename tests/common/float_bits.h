// The bit pattern of a binary64 value and back: tests compare results bit for
// bit, so that signed zeros and NaN payloads count.
#ifndef ROOFLINE_TESTS_FLOAT_BITS_H
#define ROOFLINE_TESTS_FLOAT_BITS_H

#include <cstdint>
#include <cstring>

inline uint64_t bits_of(double x)
{
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline double from_bits(uint64_t u)
{
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

#endif
