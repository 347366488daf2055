// The contiguous block of n elements that thread t of a team of T works on in
// statistics mode: the warm-up's first touch and every kernel call use it, so
// each thread times the elements in its own cache and on pages it touched
// first.
//
// The blocks split [0, n) among the threads, and each lies in the arrays
// team_block_gap values further on than the block before it
// (team_block_in_arrays): the arrays hold the n values and the team's gaps,
// which nothing reads or writes. Two threads whose blocks border each other
// slow each other down where the blocks are small enough to be walked again
// and again from a core's L1, and a gap of a few kilobytes takes away only
// part of the loss (docs/performance.md, "All cores", has how much on a
// Zen 5 guest). Large blocks lose nothing by the gap.
//
// Blocks start on a cache-line boundary (8 binary64 values from an array that
// starts on one): two threads writing into one line would pass it back and
// forth between their caches, and a block starting mid-line would split
// vector accesses across lines. Where every thread's share is at least
// 128 KiB, blocks also start on a 4 kB page boundary, so that no thread works
// on a page another thread first touched; the blocks then differ by at most
// one page, 3 % of a share. The first threads take one unit (line or page)
// more than the rest, and the last thread also takes the elements that do not
// fill a whole unit.
#ifndef ROOFLINE_TEAM_BLOCK_H
#define ROOFLINE_TEAM_BLOCK_H

#include <stdint.h>

static const uint64_t team_block_line = 8;            // binary64 values in 64 bytes
static const uint64_t team_block_page = 512;          // binary64 values in 4096 bytes
static const uint64_t team_block_page_share = 16384;  // 128 KiB per thread
static const uint64_t team_block_gap = 2048;          // binary64 values in 16 KiB

// The unit a team's blocks are made of: a line, or a page for large shares.
static inline uint64_t team_block_unit(uint64_t n, uint64_t threads)
{
    return n / threads >= team_block_page_share ? team_block_page : team_block_line;
}

static inline void team_block(uint64_t n, uint64_t threads, uint64_t t, uint64_t *begin, uint64_t *count)
{
    uint64_t unit = team_block_unit(n, threads);
    uint64_t units = n / unit;
    uint64_t q = units / threads;
    uint64_t r = units % threads;
    *begin = unit * (t * q + (t < r ? t : r));
    *count = unit * (q + (t < r ? 1 : 0)) + (t == threads - 1 ? n % unit : 0);
}

// Thread t's block as it lies in the arrays: its first value there (its
// place in the team's split, t gaps further on) and its count. Everything
// that walks a team's blocks takes them from here.
static inline void team_block_in_arrays(uint64_t n, uint64_t threads, uint64_t t, uint64_t *start, uint64_t *count)
{
    uint64_t begin;
    team_block(n, threads, t, &begin, count);
    *start = begin + t * team_block_gap;
}

// The values each array needs for n elements split among a team of up to
// `threads`, with the gaps between their blocks; UINT64_MAX where that does
// not fit in 64 bits (no allocation of it can succeed).
static inline uint64_t team_array_values(uint64_t n, uint64_t threads)
{
    uint64_t gaps, values;
    if (threads < 1 || __builtin_mul_overflow(threads - 1, team_block_gap, &gaps)
        || __builtin_add_overflow(n, gaps, &values))
        return UINT64_MAX;
    return values;
}

#endif
