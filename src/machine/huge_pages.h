// Arrays advised for 2 MiB pages, and how much of them the kernel really gave
// in such pages.
//
// With 4 kB pages a large array needs more address translations than a
// core's second-level TLB holds, and the page walks take bandwidth from L3.
// Where 4 kB pages lie in physical memory also decides how evenly an array
// spreads over a physically indexed cache's sets, and that changes from one
// process to the next. A 2 MiB page has neither cost (the measurements:
// docs/performance.md, "Huge pages").
#ifndef ROOFLINE_HUGE_PAGES_H
#define ROOFLINE_HUGE_PAGES_H

#include <stdint.h>
#include <stdio.h>

enum { HUGE_PAGE_BYTES = 2 << 20 };

// The bytes of the mapping that holds an array of `bytes`: whole 2 MiB pages.
// `bytes` must be at most UINT64_MAX - 2 MiB.
uint64_t huge_page_span(uint64_t bytes);

// A zero-filled anonymous mapping of huge_page_span(bytes), starting on a
// 2 MiB boundary and advised for transparent huge pages; NULL with errno set
// when it cannot be mapped. The advice may be declined: the pages are then
// 4 kB ones, and huge_page_share says so.
void *map_huge_page_span(uint64_t bytes);

struct byte_range {
    uintptr_t start, end;  // [start, end)
};

// What a /proc/<pid>/smaps listing says of the mappings that lie wholly
// within a set of disjoint ranges: the bytes of those mappings that report
// their AnonHugePages, and the sum of those AnonHugePages.
struct huge_page_count {
    uint64_t mapped_bytes;
    uint64_t huge_bytes;
};

// Reads a listing into *out. 0 on success, -1 when it holds no mapping.
int smaps_huge_page_bytes(FILE *smaps, const struct byte_range *ranges, int count, struct huge_page_count *out);

// The share, 0 to 1, of the given mappings (each of huge_page_span(bytes)
// from map_huge_page_span) that this process holds in huge pages, or -1 when
// /proc/self/smaps does not account for every byte of them.
double huge_page_share(void *const *mappings, int count, uint64_t bytes);

#endif
