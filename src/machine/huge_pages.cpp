#include "huge_pages.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <sys/mman.h>

uint64_t huge_page_span(uint64_t bytes)
{
    return (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
}

void *map_huge_page_span(uint64_t bytes)
{
    if (bytes > UINT64_MAX - 2 * (uint64_t)HUGE_PAGE_BYTES) {
        errno = ENOMEM;
        return NULL;
    }
    const uint64_t span = huge_page_span(bytes);
    // Map one huge page more than needed, then give back what lies before the
    // first 2 MiB boundary and after the span.
    const uint64_t mapped = span + HUGE_PAGE_BYTES;
    char *p = (char *)mmap(NULL, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return NULL;
    // What follows cannot fail the allocation; a failure report must not
    // carry its errno.
    const int saved_errno = errno;
    char *start = (char *)(((uintptr_t)p + HUGE_PAGE_BYTES - 1) & ~(uintptr_t)(HUGE_PAGE_BYTES - 1));
    if (start > p)
        munmap(p, (size_t)(start - p));
    char *end = start + span;
    if (end < p + mapped)
        munmap(end, (size_t)(p + mapped - end));
    // Advice only: where transparent huge pages are off, the pages stay 4 kB.
    madvise(start, span, MADV_HUGEPAGE);
    errno = saved_errno;
    return start;
}

// The bytes of [start, end) that fall within the ranges.
static uint64_t covered_bytes(uintptr_t start, uintptr_t end, const struct byte_range *ranges, int count)
{
    uint64_t covered = 0;
    for (int i = 0; i < count; i++) {
        uintptr_t lo = start > ranges[i].start ? start : ranges[i].start;
        uintptr_t hi = end < ranges[i].end ? end : ranges[i].end;
        if (lo < hi)
            covered += hi - lo;
    }
    return covered;
}

// A mapping's entry opens with "start-end perms offset dev inode [path]", in
// hexadecimal addresses, and goes on with "Name:   value kB" lines. A mapping
// counts once its entry has ended with an AnonHugePages line seen.
int smaps_huge_page_bytes(FILE *smaps, const struct byte_range *ranges, int count, struct huge_page_count *out)
{
    char line[512];
    bool within = false, any_mapping = false, reported = false;
    uint64_t size = 0, huge = 0;
    *out = {0, 0};
    for (;;) {
        bool more = fgets(line, sizeof line, smaps) != NULL;
        uintptr_t start, end;
        unsigned long long kb;
        char perms[8];
        bool header = more && sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s", &start, &end, perms) == 3;
        if ((header || !more) && within && reported) {
            out->mapped_bytes += size;
            out->huge_bytes += huge;
        }
        if (!more)
            break;
        if (header) {
            any_mapping = true;
            within = end > start && covered_bytes(start, end, ranges, count) == end - start;
            size = end - start;
            reported = false;
        } else if (within && sscanf(line, "AnonHugePages: %llu kB", &kb) == 1) {
            huge = (uint64_t)kb * 1024;
            reported = true;
        }
        // A line longer than the buffer: skip the rest of it.
        while (strchr(line, '\n') == NULL && fgets(line, sizeof line, smaps) != NULL) {
        }
    }
    return any_mapping && !ferror(smaps) ? 0 : -1;
}

double huge_page_share(void *const *mappings, int count, uint64_t bytes)
{
    enum { MOST_MAPPINGS = 8 };
    struct byte_range ranges[MOST_MAPPINGS];
    const uint64_t span = huge_page_span(bytes);
    if (count < 1 || count > MOST_MAPPINGS || span == 0)
        return -1.0;
    for (int i = 0; i < count; i++)
        ranges[i] = {(uintptr_t)mappings[i], (uintptr_t)mappings[i] + span};
    const int saved_errno = errno;
    double share = -1.0;
    FILE *smaps = fopen("/proc/self/smaps", "r");
    if (smaps != NULL) {
        struct huge_page_count pages;
        // Every byte of the mappings must be accounted for, or the share is
        // not known: a mapping merged with memory that is not the arrays',
        // or a listing without AnonHugePages, would otherwise pass for 4 kB
        // pages.
        if (smaps_huge_page_bytes(smaps, ranges, count, &pages) == 0 && pages.mapped_bytes == span * count)
            share = (double)pages.huge_bytes / (double)pages.mapped_bytes;
        fclose(smaps);
    }
    errno = saved_errno;
    return share;
}
