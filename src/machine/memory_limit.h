// Refusing arrays that the process cannot get. Linux grants allocations
// beyond what it can back and later kills the process (the OOM killer, or a
// cgroup's limit), or swaps for minutes, when the pages are first touched; a
// benchmark must say no up front instead.
#ifndef ROOFLINE_MEMORY_LIMIT_H
#define ROOFLINE_MEMORY_LIMIT_H

#include <stdint.h>

// Physical memory of this machine in bytes (0 when it cannot be read).
uint64_t physical_memory_bytes(void);

// Where the memory this process can get is read from. Tests point these at
// fixture files.
struct memory_files {
    const char *meminfo;    // "/proc/meminfo": MemAvailable
    const char *cgroup;     // "/proc/self/cgroup": the process's cgroup v2 ("0::<path>")
    const char *mountinfo;  // "/proc/self/mountinfo": where the cgroup v2 hierarchy is mounted
};
extern const struct memory_files system_memory_files;

// The bytes this process can still get: MemAvailable of meminfo (the free
// memory plus what the kernel can reclaim without swapping), or
// physical_bytes where meminfo has no readable MemAvailable; lowered to
// memory.max minus memory.current of the process's cgroup and of each cgroup
// above it, as far as the mount shows them, wherever such a limit is set. A
// cgroup whose memory.max is "max", missing or garbled sets no limit; one
// without a readable memory.current limits to its memory.max. UINT64_MAX when
// nothing is known. errno is left as it was.
uint64_t obtainable_memory_bytes(const struct memory_files *files, uint64_t physical_bytes);

// Whether `count` arrays of `n` binary64 values fit in `memory_bytes`, with
// every product formed without overflow: a byte count that would overflow
// never fits.
bool arrays_fit_in_memory(uint64_t n, uint64_t count, uint64_t memory_bytes);

#endif
