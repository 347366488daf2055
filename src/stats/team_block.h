// The contiguous block of n elements that thread t of a team of T works on in
// statistics mode: the warm-up's first touch and every kernel call use it, so
// each thread times the elements in its own cache and on pages it touched
// first.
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

#endif
