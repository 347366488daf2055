// The machine facts printed in the statistics header: processor model,
// online logical CPUs and the cache hierarchy seen from CPU 0, read from
// procfs and sysfs. Nothing is guessed: an entry that cannot be read whole is
// left out, and no cache entries at all means the sizes are unknown.
//
// None of these functions changes errno: the driver's error report prints it.
#ifndef ROOFLINE_MACHINE_INFO_H
#define ROOFLINE_MACHINE_INFO_H

#include <stddef.h>
#include <stdint.h>

struct cache_info {
    int level;            // 1, 2, 3, ...
    char type[16];        // "Data", "Instruction" or "Unified"
    uint64_t size_bytes;  // > 0
    int shared_by_cpus;   // logical CPUs sharing this cache, >= 1
};

struct machine_info {
    char cpu_model[128];          // "unknown" when it cannot be read
    int logical_cpus;             // online logical CPUs, >= 1
    int cache_count;              // entries used in caches; 0 when sysfs has none
    struct cache_info caches[8];  // by level, then Data, Instruction, Unified
    // Why cache entries that are there could not be read: 0, or the errno of
    // the first such failure (EMFILE, out of file descriptors, for one). A
    // missing tree or file is no such failure: it holds nothing to read.
    int caches_errno;
};

// Reads the facts below two roots, normally "/proc/cpuinfo" and
// "/sys/devices/system/cpu"; tests point them at fixture trees.
//
// cpu_model is the first non-empty "model name" value of cpuinfo_path,
// trimmed and cut to fit.
// logical_cpus counts the list in <sysfs_cpu_dir>/online, which is what
// sysconf(_SC_NPROCESSORS_ONLN) reads too; when that file is missing or
// garbled it falls back to sysconf. Caches come from
// <sysfs_cpu_dir>/cpu0/cache/index*/{level,type,size,shared_cpu_list}; with
// more than 8 entries, the 8 lowest in the sort order are kept.
void read_machine_info(const char *cpuinfo_path, const char *sysfs_cpu_dir, struct machine_info *out);

// Writes a one-line summary of the caches into buf (always terminated when
// size > 0, cut short if buf is too small), for example
//   "L1d 32 KiB (1 CPU), L1i 32 KiB (1 CPU), L2 512 KiB (1 CPU), L3 32 MiB (15 CPUs)"
// or "cache sizes unknown (no sysfs cache information)" when there are none;
// where entries could not be read, it says why: "cache sizes unknown (sysfs
// cache information unreadable: Too many open files)", or after the entries
// read "; other entries unreadable: Too many open files".
// Sizes are exact: the largest of GiB, MiB, KiB that divides them, else bytes.
void format_cache_summary(const struct machine_info *m, char *buf, size_t size);

#endif
