/* roofline/region.h: time regions of your own C or C++ code and write them
 * as a points file for "roofline-report place". Header-only: libc, and omp.h
 * when the code is compiled with OpenMP.
 *
 *     #include <roofline/region.h>      // first, before any other header
 *
 *     roofline_region_begin("triad");
 *     #pragma omp parallel for            // a region may enclose a parallel loop
 *     for (i = 0; i < n; i++) a[i] = b[i] + s * c[i];
 *     roofline_region_end("triad", 2.0 * n, 24.0 * n);   // FLOPs, bytes of this execution
 *
 * Run the program with ROOFLINE_POINTS=FILE in its environment (a relative
 * FILE is opened from the working folder the program has at exit). At exit one
 * CSV row per region is appended to FILE (with the header row when FILE is
 * new or empty): the name, the FLOPs, bytes and seconds summed over all of
 * the region's executions, and their count; threads is the OpenMP team a
 * parallel loop in the region gets (omp_get_max_threads() at the region's
 * end, 1 without OpenMP), level is DRAM (edit the row if the bytes were
 * counted against a cache). The columns are those of docs/points.md. Rows
 * of one name, threads and level that several runs appended to one FILE
 * are summed by roofline-report place (they carry their count); one name
 * with other threads or level is refused there.
 *
 * It needs clock_gettime and CLOCK_MONOTONIC (POSIX). Under a strict ISO
 * mode (-std=c99, -std=c11) it defines _POSIX_C_SOURCE to 199309L when no
 * feature macro is set, which works only when it is included before any
 * other header; otherwise compilation stops with an #error saying so (or
 * compile with -D_POSIX_C_SOURCE=199309L).
 *
 * With ROOFLINE_POINTS unset or empty nothing is written, and a begin/end
 * pair costs two clock reads (CLOCK_MONOTONIC, the clock the roofline
 * programs time with) and one branch.
 *
 * Rules, each refused with one line on standard error and the region not
 * recorded (the program runs on, its exit status unchanged):
 *   - a name is not NULL, and at most ROOFLINE_REGION_NAME_MAX bytes; the
 *     FLOPs and bytes of an end are positive and finite;
 *   - end names the innermost open region; regions nest at most
 *     ROOFLINE_REGION_DEPTH deep (deeper ones, and the outer ones whose
 *     places they took, are not recorded); at most ROOFLINE_REGION_MAX names;
 *   - NOT SUPPORTED: begin or end inside a parallel region (an OpenMP
 *     parallel region, or any threads sharing the regions). A region is
 *     timed by the one thread that opens it, around a whole team's work.
 *     Compiled with OpenMP, an end inside a parallel region is refused and
 *     nothing at all is written at exit, so that no file holds rows
 *     corrupted by threads racing on the open regions.
 *   - a write that fails at exit is reported, and the file left as far as
 *     it got.
 *
 * One table serves the whole program: its state and the functions that
 * touch it are defined weak, so every translation unit that includes this
 * header, in C or C++, with OpenMP or without, shares one copy; the linker
 * keeps whichever comes first. Their bodies are therefore the same in every
 * unit: what depends on OpenMP is asked in the static inline functions, in
 * the unit that calls them, and passed in. */
#ifndef ROOFLINE_REGION_H
#define ROOFLINE_REGION_H

#if defined(__STRICT_ANSI__) && !defined(__cplusplus) && !defined(_POSIX_C_SOURCE) && !defined(_XOPEN_SOURCE) \
    && !defined(_GNU_SOURCE) && !defined(_DEFAULT_SOURCE)
#define _POSIX_C_SOURCE 199309L
#endif

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#ifndef CLOCK_MONOTONIC
#error "roofline/region.h needs POSIX's CLOCK_MONOTONIC: include it before any other header," \
    " or compile with -D_POSIX_C_SOURCE=199309L"
#endif

#define ROOFLINE_REGION_NAME_MAX 200
#define ROOFLINE_REGION_DEPTH 16
#define ROOFLINE_REGION_MAX 256
/* A limit as text, for the messages. */
#define ROOFLINE_REGION_TEXT_(value) #value
#define ROOFLINE_REGION_TEXT(value) ROOFLINE_REGION_TEXT_(value)

#ifdef __cplusplus
extern "C" {
#endif

struct roofline_region_sum {
    char name[ROOFLINE_REGION_NAME_MAX + 1];
    double flops, bytes;
    int64_t nanoseconds;
    long count;
    int threads;
};

struct roofline_region_table {
    /* The open regions: begin stores without a test, the slot taken by the
     * depth modulo ROOFLINE_REGION_DEPTH; end checks, when recording. */
    int64_t begun[ROOFLINE_REGION_DEPTH];
    const char *begun_name[ROOFLINE_REGION_DEPTH];
    unsigned depth;
    int recording;      /* ROOFLINE_POINTS names a file */
    int started;        /* the environment was read */
    int in_parallel;    /* a region was used inside a parallel region */
    unsigned said;      /* the faults already reported, one bit each */
    unsigned displaced; /* open regions up to this depth lost their slot */
    int regions;
    struct roofline_region_sum sums[ROOFLINE_REGION_MAX];
    char path[4096];
};

__attribute__((weak)) struct roofline_region_table roofline_region_table_;

/* Declared before they are defined, for -Wmissing-prototypes and
 * -Wmissing-declarations. */
void roofline_region_say_(unsigned kind, const char *what, const char *name);
void roofline_region_write_(void);
void roofline_region_start_(void);
void roofline_region_record_(const char *name, double flops, double bytes, int64_t took, unsigned depth_before,
                             int in_parallel, int threads);

static inline int64_t roofline_region_now_(void)
{
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + (int64_t)ts.tv_nsec;
}

/* One line on standard error for each kind of fault, the first time; the
 * bit is taken atomically, as threads of a team may all fault at once. */
__attribute__((weak)) void roofline_region_say_(unsigned kind, const char *what, const char *name)
{
    struct roofline_region_table *t = &roofline_region_table_;
    if (__atomic_fetch_or(&t->said, kind, __ATOMIC_RELAXED) & kind)
        return;
    fprintf(stderr, "roofline_region: %s%s%.*s%s\n", what, name ? " (\"" : "", ROOFLINE_REGION_NAME_MAX,
            name ? name : "", name ? "\")" : "");
}

/* A CSV field: quoted, with inner quotes doubled. */
static inline void roofline_region_csv_name_(FILE *f, const char *name)
{
    fputc('"', f);
    for (; *name; name++) {
        if (*name == '"')
            fputc('"', f);
        fputc(*name, f);
    }
    fputc('"', f);
}

__attribute__((weak)) void roofline_region_write_(void)
{
    struct roofline_region_table *t = &roofline_region_table_;
    FILE *f;
    int i, failed, saved = errno;
    if (!t->recording)
        return;
    if (t->in_parallel) {
        fprintf(stderr,
                "roofline_region: nothing written to %s: a region was used inside a parallel region, "
                "which is not supported\n",
                t->path);
        return;
    }
    if (t->regions == 0)
        return;
    f = fopen(t->path, "a");
    if (f == NULL) {
        fprintf(stderr, "roofline_region: cannot write the points to %s: %s\n", t->path, strerror(errno));
        errno = saved;
        return;
    }
    if (ftell(f) == 0)
        fputs("name,flops,bytes,seconds,count,threads,level\n", f);
    for (i = 0; i < t->regions; i++) {
        const struct roofline_region_sum *s = &t->sums[i];
        roofline_region_csv_name_(f, s->name);
        fprintf(f, ",%.17g,%.17g,%.9f,%ld,%d,DRAM\n", s->flops, s->bytes, (double)s->nanoseconds * 1e-9, s->count,
                s->threads);
    }
    failed = ferror(f);
    if (fclose(f) != 0 || failed)
        fprintf(stderr, "roofline_region: cannot write the points to %s: %s\n", t->path, strerror(errno ? errno : EIO));
    errno = saved;
}

/* Reads ROOFLINE_POINTS once, before main, and arranges the write at exit. */
__attribute__((weak, constructor)) void roofline_region_start_(void)
{
    struct roofline_region_table *t = &roofline_region_table_;
    const char *path = getenv("ROOFLINE_POINTS");
    if (t->started)
        return;
    t->started = 1;
    if (path == NULL || path[0] == '\0')
        return;
    if (strlen(path) >= sizeof t->path) {
        fprintf(stderr, "roofline_region: ROOFLINE_POINTS is longer than %zu bytes; no points are written\n",
                sizeof t->path - 1);
        return;
    }
    strcpy(t->path, path);
    if (atexit(roofline_region_write_) != 0) {
        fprintf(stderr, "roofline_region: cannot arrange the write at exit; no points are written\n");
        return;
    }
    t->recording = 1;
}

/* The recording part of an end: checks, then adds the execution to its sum.
 * in_parallel and threads are the calling unit's omp_in_parallel() and
 * omp_get_max_threads() (0 and 1 without OpenMP). */
__attribute__((weak)) void roofline_region_record_(const char *name, double flops, double bytes, int64_t took,
                                                   unsigned depth_before, int in_parallel, int threads)
{
    struct roofline_region_table *t = &roofline_region_table_;
    const char *opened = t->begun_name[(depth_before - 1) % ROOFLINE_REGION_DEPTH];
    struct roofline_region_sum *s = NULL;
    int i;
    if (in_parallel) {
        t->in_parallel = 1;
        roofline_region_say_(1u,
                             "roofline_region_end inside a parallel region is not supported; "
                             "nothing will be written",
                             NULL);
        return;
    }
    if (depth_before == 0) {
        t->depth = 0;
        roofline_region_say_(2u, "roofline_region_end without roofline_region_begin", name);
        return;
    }
    if (name == NULL || opened == NULL) {
        roofline_region_say_(4u, "a region's name is NULL; the region is not recorded", NULL);
        return;
    }
    if (strlen(name) > ROOFLINE_REGION_NAME_MAX) {
        roofline_region_say_(8u,
                             "a region's name is longer than " ROOFLINE_REGION_TEXT(
                                 ROOFLINE_REGION_NAME_MAX) " bytes; the region is not recorded",
                             NULL);
        return;
    }
    /* A begin more than ROOFLINE_REGION_DEPTH deep took the slot of the
     * open region that many levels out: neither is recorded. */
    if (depth_before > ROOFLINE_REGION_DEPTH || depth_before <= t->displaced) {
        if (depth_before > ROOFLINE_REGION_DEPTH && depth_before - ROOFLINE_REGION_DEPTH > t->displaced)
            t->displaced = depth_before - ROOFLINE_REGION_DEPTH;
        else if (depth_before <= t->displaced)
            t->displaced = depth_before - 1;
        roofline_region_say_(
            16u,
            "regions nested more than " ROOFLINE_REGION_TEXT(
                ROOFLINE_REGION_DEPTH) " deep; they and the outer regions whose places they took are not recorded",
            name);
        return;
    }
    if (strcmp(name, opened) != 0) {
        roofline_region_say_(32u,
                             "roofline_region_end names another region than the innermost open one; "
                             "not recorded",
                             name);
        return;
    }
    if (!(flops > 0 && bytes > 0 && flops < 1e300 && bytes < 1e300)) {
        roofline_region_say_(64u, "a region's FLOPs or bytes are not positive numbers; not recorded", name);
        return;
    }
    for (i = 0; i < t->regions && s == NULL; i++)
        if (strcmp(t->sums[i].name, name) == 0)
            s = &t->sums[i];
    if (s == NULL) {
        if (t->regions == ROOFLINE_REGION_MAX) {
            roofline_region_say_(128u,
                                 "more than " ROOFLINE_REGION_TEXT(
                                     ROOFLINE_REGION_MAX) " region names; the further ones are not recorded",
                                 name);
            return;
        }
        s = &t->sums[t->regions++];
        strcpy(s->name, name);
    }
    s->flops += flops;
    s->bytes += bytes;
    s->nanoseconds += took;
    s->count++;
    s->threads = threads;
}

static inline void roofline_region_begin(const char *name)
{
    struct roofline_region_table *t = &roofline_region_table_;
    unsigned slot = t->depth++ % ROOFLINE_REGION_DEPTH;
    t->begun_name[slot] = name;
    t->begun[slot] = roofline_region_now_();
}

static inline void roofline_region_end(const char *name, double flops, double bytes)
{
    int64_t now = roofline_region_now_();
    struct roofline_region_table *t = &roofline_region_table_;
    unsigned before = t->depth--;
    if (t->recording)
#ifdef _OPENMP
        roofline_region_record_(name, flops, bytes, now - t->begun[(before - 1) % ROOFLINE_REGION_DEPTH], before,
                                omp_in_parallel(), omp_get_max_threads());
#else
        roofline_region_record_(name, flops, bytes, now - t->begun[(before - 1) % ROOFLINE_REGION_DEPTH], before, 0, 1);
#endif
}

#ifdef __cplusplus
}
#endif

#endif /* ROOFLINE_REGION_H */
