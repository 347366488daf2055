#include "machine_info.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// Highest CPU number accepted in a CPU list. Linux allows 8192 CPUs at most;
// the margin costs nothing and keeps every count far from int overflow.
static const uint64_t max_cpu_number = 1u << 22;

// Removes leading and trailing white space (sysfs values end in a newline) in
// place and returns the start of what is left.
static char *trim(char *s)
{
    while (isspace((unsigned char)*s))
        s++;
    size_t n = strlen(s);
    while (n > 0 && isspace((unsigned char)s[n - 1]))
        s[--n] = '\0';
    return s;
}

// Reads the whole of a small file into buf. A file that does not fit is
// refused rather than cut short: a truncated number or CPU list would be read
// as a different, wrong value.
static bool read_small_file(const char *path, char *buf, size_t size)
{
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return false;
    size_t n = fread(buf, 1, size - 1, f);
    // A short read must be the end of the file; a full buffer must be
    // followed by it.
    bool whole;
    if (n < size - 1)
        whole = feof(f) && !ferror(f);
    else
        whole = fgetc(f) == EOF && !ferror(f);
    fclose(f);
    buf[n] = '\0';
    return whole;
}

// Reads the file <dir>/<name>, trimmed, into buf; the result points into buf.
static char *read_value(const char *dir, const char *name, char *buf, size_t size)
{
    char path[PATH_MAX];
    int len = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (len < 0 || (size_t)len >= sizeof path)
        return NULL;
    if (!read_small_file(path, buf, size))
        return NULL;
    return trim(buf);
}

// Parses a decimal number of at most `limit` at *p and advances *p past it.
// The kernel writes no leading zeros; "00000003" is a CPU mask, not a list.
static bool parse_number(const char **p, uint64_t limit, uint64_t *value)
{
    const char *s = *p;
    if (!isdigit((unsigned char)*s) || (s[0] == '0' && isdigit((unsigned char)s[1])))
        return false;
    uint64_t v = 0;
    while (isdigit((unsigned char)*s)) {
        uint64_t digit = (uint64_t)(*s - '0');
        if (digit > limit || v > (limit - digit) / 10)
            return false;
        v = v * 10 + digit;
        s++;
    }
    *p = s;
    *value = v;
    return true;
}

// Counts the CPUs in a kernel CPU list such as "0", "0-7", "0,8" or
// "0-3,8-11". The kernel writes the ranges in ascending order without
// overlap; a list that is not so is garbled, and -1 is returned, as for an
// empty list or anything else unexpected.
static int count_cpu_list(const char *text)
{
    const char *p = text;
    uint64_t count = 0;
    uint64_t next_free = 0;  // lowest CPU number the next range may start at
    for (;;) {
        uint64_t first, last;
        if (!parse_number(&p, max_cpu_number, &first))
            return -1;
        last = first;
        if (*p == '-') {
            p++;
            if (!parse_number(&p, max_cpu_number, &last) || last < first)
                return -1;
        }
        if (first < next_free)
            return -1;
        count += last - first + 1;
        next_free = last + 1;
        if (*p == '\0')
            return (int)count;
        if (*p != ',')
            return -1;
        p++;
    }
}

// Parses a sysfs cache size: a number of bytes with an optional K, M or G
// suffix for binary multiples ("32K", "512K", "32768K", "1M").
static bool parse_cache_size(const char *text, uint64_t *bytes)
{
    const char *p = text;
    uint64_t number;
    if (!parse_number(&p, UINT64_MAX, &number))
        return false;
    unsigned shift = 0;
    switch (*p) {
    case 'K':
        shift = 10;
        p++;
        break;
    case 'M':
        shift = 20;
        p++;
        break;
    case 'G':
        shift = 30;
        p++;
        break;
    }
    if (*p != '\0' || number == 0 || number > (UINT64_MAX >> shift))
        return false;
    *bytes = number << shift;
    return true;
}

// The order of cache types within a level, and the names the kernel uses.
static const char *const cache_types[] = {"Data", "Instruction", "Unified"};

static int cache_type_rank(const char *type)
{
    for (int i = 0; i < 3; i++)
        if (strcmp(type, cache_types[i]) == 0)
            return i;
    return -1;
}

// Reads one index<N> directory. Every one of its four files must be present
// and well formed, or the entry is not used.
static bool read_cache_entry(const char *dir, struct cache_info *entry)
{
    char buf[4096];
    uint64_t level;
    const char *text = read_value(dir, "level", buf, sizeof buf);
    if (text == NULL || !parse_number(&text, 9, &level) || *text != '\0' || level == 0)
        return false;
    entry->level = (int)level;

    text = read_value(dir, "type", buf, sizeof buf);
    if (text == NULL || cache_type_rank(text) < 0)
        return false;
    snprintf(entry->type, sizeof entry->type, "%s", text);

    text = read_value(dir, "size", buf, sizeof buf);
    if (text == NULL || !parse_cache_size(text, &entry->size_bytes))
        return false;

    text = read_value(dir, "shared_cpu_list", buf, sizeof buf);
    if (text == NULL || (entry->shared_by_cpus = count_cpu_list(text)) < 1)
        return false;
    return true;
}

// Whether entry a (from index<ia>) comes before entry b (from index<ib>):
// by level, then type, then index number so that the order never depends on
// the order readdir happens to return.
static bool cache_before(const struct cache_info *a, uint64_t ia, const struct cache_info *b, uint64_t ib)
{
    if (a->level != b->level)
        return a->level < b->level;
    int ra = cache_type_rank(a->type), rb = cache_type_rank(b->type);
    if (ra != rb)
        return ra < rb;
    return ia < ib;
}

// Whether errno tells of a failure to read something that is there, rather
// than of nothing to read.
static bool unreadable(int err)
{
    return err != 0 && err != ENOENT && err != ENOTDIR;
}

static void read_caches(const char *sysfs_cpu_dir, struct machine_info *out)
{
    const int capacity = (int)(sizeof out->caches / sizeof out->caches[0]);
    uint64_t index_of[sizeof out->caches / sizeof out->caches[0]];
    out->cache_count = 0;
    out->caches_errno = 0;

    char cache_dir[PATH_MAX];
    int len = snprintf(cache_dir, sizeof cache_dir, "%s/cpu0/cache", sysfs_cpu_dir);
    if (len < 0 || (size_t)len >= sizeof cache_dir)
        return;
    errno = 0;
    DIR *d = opendir(cache_dir);
    if (d == NULL) {
        out->caches_errno = unreadable(errno) ? errno : 0;
        return;
    }
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        const char *digits = e->d_name;
        uint64_t index;
        if (strncmp(digits, "index", 5) != 0)
            continue;
        digits += 5;
        if (!parse_number(&digits, 1000000, &index) || *digits != '\0')
            continue;
        char entry_dir[PATH_MAX];
        len = snprintf(entry_dir, sizeof entry_dir, "%s/%s", cache_dir, e->d_name);
        if (len < 0 || (size_t)len >= sizeof entry_dir)
            continue;
        // Only a failed open or read sets errno here; a value that does
        // not parse leaves it 0.
        struct cache_info entry;
        errno = 0;
        if (!read_cache_entry(entry_dir, &entry)) {
            if (out->caches_errno == 0 && unreadable(errno))
                out->caches_errno = errno;
            continue;
        }

        // Insertion into the sorted array; when it is full, whatever sorts
        // last falls off the end.
        int pos = out->cache_count;
        while (pos > 0 && cache_before(&entry, index, &out->caches[pos - 1], index_of[pos - 1]))
            pos--;
        if (pos == capacity)
            continue;
        int last = out->cache_count < capacity ? out->cache_count : capacity - 1;
        for (int i = last; i > pos; i--) {
            out->caches[i] = out->caches[i - 1];
            index_of[i] = index_of[i - 1];
        }
        out->caches[pos] = entry;
        index_of[pos] = index;
        if (out->cache_count < capacity)
            out->cache_count++;
    }
    closedir(d);
}

// The first non-empty "model name" value. Lines longer than the buffer arrive
// in pieces (the flags line runs to well over a thousand characters); only a
// piece that starts a line is looked at.
static void read_cpu_model(const char *cpuinfo_path, char *model, size_t size)
{
    snprintf(model, size, "unknown");
    FILE *f = fopen(cpuinfo_path, "r");
    if (f == NULL)
        return;
    char line[512];
    bool at_line_start = true;
    while (fgets(line, sizeof line, f) != NULL) {
        bool starts_line = at_line_start;
        size_t n = strlen(line);
        at_line_start = n > 0 && line[n - 1] == '\n';
        if (!starts_line || strncmp(line, "model name", 10) != 0)
            continue;
        char *p = line + 10;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p != ':')
            continue;
        const char *value = trim(p + 1);
        if (*value == '\0')
            continue;
        snprintf(model, size, "%s", value);
        break;
    }
    fclose(f);
}

// Online logical CPUs, counted from the sysfs list so that a fixture tree
// decides the figure; sysconf, which reads the same list on Linux, stands in
// when the file is missing or garbled.
static int read_logical_cpus(const char *sysfs_cpu_dir)
{
    char buf[4096];
    const char *text = read_value(sysfs_cpu_dir, "online", buf, sizeof buf);
    int count = text != NULL ? count_cpu_list(text) : -1;
    if (count >= 1)
        return count;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    // This code is running, so at least one CPU is online.
    return online >= 1 && online <= INT_MAX ? (int)online : 1;
}

void read_machine_info(const char *cpuinfo_path, const char *sysfs_cpu_dir, struct machine_info *out)
{
    // Failed opens of missing files set errno; the facts are optional, and
    // the error report that may follow must see the errno from before.
    int saved_errno = errno;
    read_cpu_model(cpuinfo_path, out->cpu_model, sizeof out->cpu_model);
    out->logical_cpus = read_logical_cpus(sysfs_cpu_dir);
    read_caches(sysfs_cpu_dir, out);
    errno = saved_errno;
}

__attribute__((format(printf, 4, 5))) static void append(char *buf, size_t size, size_t *used, const char *fmt, ...)
{
    if (*used >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    int written = vsnprintf(buf + *used, size - *used, fmt, ap);
    va_end(ap);
    if (written > 0)
        *used += (size_t)written;
}

void format_cache_summary(const struct machine_info *m, char *buf, size_t size)
{
    if (size == 0)
        return;
    int saved_errno = errno;
    buf[0] = '\0';
    size_t used = 0;
    int count = m->cache_count;
    const int capacity = (int)(sizeof m->caches / sizeof m->caches[0]);
    if (count > capacity)
        count = capacity;
    if (count <= 0 && m->caches_errno != 0)
        append(buf, size, &used, "cache sizes unknown (sysfs cache information unreadable: %s)",
               strerror(m->caches_errno));
    else if (count <= 0)
        append(buf, size, &used, "cache sizes unknown (no sysfs cache information)");

    static const struct {
        uint64_t bytes;
        const char *name;
    } units[] = {{1ull << 30, "GiB"}, {1ull << 20, "MiB"}, {1ull << 10, "KiB"}, {1, "B"}};
    for (int i = 0; i < count; i++) {
        const struct cache_info *c = &m->caches[i];
        // Unified caches carry no suffix: "L1d", "L1i", "L2".
        int rank = cache_type_rank(c->type);
        const char *suffix = rank == 0 ? "d" : rank == 1 ? "i" : "";
        size_t u = 0;
        while (units[u].bytes > 1 && (c->size_bytes < units[u].bytes || c->size_bytes % units[u].bytes != 0))
            u++;
        append(buf, size, &used, "%sL%d%s %llu %s (%d CPU%s)", i > 0 ? ", " : "", c->level, suffix,
               (unsigned long long)(c->size_bytes / units[u].bytes), units[u].name, c->shared_by_cpus,
               c->shared_by_cpus == 1 ? "" : "s");
    }
    if (count > 0 && m->caches_errno != 0)
        append(buf, size, &used, "; other entries unreadable: %s", strerror(m->caches_errno));
    errno = saved_errno;
}
