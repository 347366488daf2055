#include "memory_limit.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

const struct memory_files system_memory_files = {"/proc/meminfo", "/proc/self/cgroup", "/proc/self/mountinfo"};

uint64_t physical_memory_bytes(void)
{
    // sysconf reports failure through errno; the driver's error report reads
    // errno, so a successful query leaves it as it was.
    int saved_errno = errno;
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    errno = saved_errno;
    if (pages <= 0 || page_size <= 0)
        return 0;
    uint64_t bytes;
    if (__builtin_mul_overflow((uint64_t)pages, (uint64_t)page_size, &bytes))
        return UINT64_MAX;
    return bytes;
}

// A decimal number of at least one digit at *p, advancing *p past it; false
// when there is none or it does not fit 64 bits.
static bool read_decimal(const char **p, uint64_t *value)
{
    const char *s = *p;
    if (!isdigit((unsigned char)*s))
        return false;
    uint64_t v = 0;
    for (; isdigit((unsigned char)*s); s++) {
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, (uint64_t)(*s - '0'), &v))
            return false;
    }
    *p = s;
    *value = v;
    return true;
}

// "MemAvailable:   24240308 kB" in bytes.
static bool read_mem_available(const char *path, uint64_t *bytes)
{
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return false;
    char line[256];
    bool found = false;
    static const char key[] = "MemAvailable:";
    while (fgets(line, sizeof line, f) != NULL) {
        if (strncmp(line, key, sizeof key - 1) != 0)
            continue;
        const char *p = line + sizeof key - 1;
        while (*p == ' ' || *p == '\t')
            p++;
        uint64_t kib;
        found =
            read_decimal(&p, &kib) && strcmp(p, " kB\n") == 0 && !__builtin_mul_overflow(kib, (uint64_t)1024, bytes);
        break;  // the first MemAvailable line is the only one
    }
    fclose(f);
    return found;
}

// The whole of a small file that holds one decimal number and a newline.
static bool read_number_file(const char *path, uint64_t *value)
{
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return false;
    char text[64];
    size_t n = fread(text, 1, sizeof text - 1, f);
    bool whole = n < sizeof text - 1 && feof(f) && !ferror(f);
    fclose(f);
    text[n] = '\0';
    const char *p = text;
    return whole && read_decimal(&p, value) && strcmp(p, "\n") == 0;
}

// The process's cgroup v2 path ("0::<path>"), into buf.
static bool read_cgroup_path(const char *path, char *buf, size_t size)
{
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return false;
    char line[PATH_MAX + 16];
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != NULL) {
        size_t length = strlen(line);
        if (strncmp(line, "0::/", 4) != 0 || length == 0 || line[length - 1] != '\n')
            continue;
        line[length - 1] = '\0';
        found = snprintf(buf, size, "%s", line + 3) < (int)size;
    }
    fclose(f);
    return found;
}

// A mountinfo field: up to the next blank, with the octal escapes the kernel
// writes for blanks, tabs, newlines and backslashes (\040, \011, \012, \134)
// undone. Advances *p past the field and its blank.
static bool read_mount_field(const char **p, char *buf, size_t size)
{
    const char *s = *p;
    size_t n = 0;
    while (*s != ' ' && *s != '\n' && *s != '\0') {
        char c = *s++;
        if (c == '\\' && s[0] >= '0' && s[0] <= '3' && s[1] >= '0' && s[1] <= '7' && s[2] >= '0' && s[2] <= '7') {
            c = (char)((s[0] - '0') * 64 + (s[1] - '0') * 8 + (s[2] - '0'));
            s += 3;
        }
        if (n + 1 >= size)
            return false;
        buf[n++] = c;
    }
    buf[n] = '\0';
    if (*s == ' ')
        s++;
    *p = s;
    return n > 0;
}

// The root within the hierarchy and the mount point of the first cgroup v2
// mount: "36 27 0:32 <root> <mount point> <options> [optional fields] - cgroup2 ...".
static bool find_cgroup2_mount(const char *path, char *root, size_t root_size, char *mount, size_t mount_size)
{
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return false;
    char line[2 * PATH_MAX];
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != NULL) {
        const char *separator = strstr(line, " - ");
        if (separator == NULL || strncmp(separator + 3, "cgroup2 ", 8) != 0)
            continue;
        const char *p = line;
        char field[PATH_MAX];
        found = read_mount_field(&p, field, sizeof field) && read_mount_field(&p, field, sizeof field)
                && read_mount_field(&p, field, sizeof field) && read_mount_field(&p, root, root_size)
                && read_mount_field(&p, mount, mount_size);
    }
    fclose(f);
    return found;
}

// memory.max minus memory.current of the cgroup directory dir, into *bytes;
// false when the cgroup sets no limit.
static bool cgroup_headroom(const char *dir, uint64_t *bytes)
{
    char path[PATH_MAX];
    uint64_t max, current;
    if (snprintf(path, sizeof path, "%s/memory.max", dir) >= (int)sizeof path || !read_number_file(path, &max))
        return false;
    if (snprintf(path, sizeof path, "%s/memory.current", dir) >= (int)sizeof path || !read_number_file(path, &current))
        current = 0;
    *bytes = current < max ? max - current : 0;
    return true;
}

// The least headroom of the process's cgroup and the cgroups above it, as far
// up as the mount reaches; false when none of them sets a limit.
static bool cgroup_limit(const struct memory_files *files, uint64_t *bytes)
{
    char cgroup[PATH_MAX], root[PATH_MAX], mount[PATH_MAX];
    if (!read_cgroup_path(files->cgroup, cgroup, sizeof cgroup)
        || !find_cgroup2_mount(files->mountinfo, root, sizeof root, mount, sizeof mount))
        return false;
    // The cgroup's path below the mount's root: the mount may show only a
    // part of the hierarchy (a container's own cgroup, for one).
    const char *below = cgroup;
    if (strcmp(root, "/") != 0) {
        size_t length = strlen(root);
        if (strncmp(cgroup, root, length) != 0 || (cgroup[length] != '/' && cgroup[length] != '\0'))
            return false;
        below = cgroup + length;
    }
    // A hierarchy mounted at "/" itself is the empty prefix.
    if (strcmp(mount, "/") == 0)
        mount[0] = '\0';
    char dir[PATH_MAX];
    if (snprintf(dir, sizeof dir, "%s%s", mount, strcmp(below, "/") == 0 ? "" : below) >= (int)sizeof dir)
        return false;
    size_t mount_length = strlen(mount);
    bool limited = false;
    for (;;) {
        uint64_t headroom;
        if (cgroup_headroom(dir, &headroom) && (!limited || headroom < *bytes)) {
            *bytes = headroom;
            limited = true;
        }
        // Up one level, down to the mount point itself.
        char *slash = strrchr(dir, '/');
        if (strlen(dir) <= mount_length || slash == NULL || (size_t)(slash - dir) < mount_length)
            break;
        *slash = '\0';
    }
    return limited;
}

uint64_t obtainable_memory_bytes(const struct memory_files *files, uint64_t physical_bytes)
{
    int saved_errno = errno;
    uint64_t bytes;
    if (!read_mem_available(files->meminfo, &bytes))
        bytes = physical_bytes > 0 ? physical_bytes : UINT64_MAX;
    uint64_t limit;
    if (cgroup_limit(files, &limit) && limit < bytes)
        bytes = limit;
    errno = saved_errno;
    return bytes;
}

bool arrays_fit_in_memory(uint64_t n, uint64_t count, uint64_t memory_bytes)
{
    uint64_t bytes;
    if (__builtin_mul_overflow(n, (uint64_t)sizeof(double), &bytes) || __builtin_mul_overflow(bytes, count, &bytes))
        return false;
    return bytes <= memory_bytes;
}
