#include "placement.h"

#include <errno.h>
#include <fcntl.h>
#include <omp.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "errors.h"

extern char **environ;

// The CPUs the process was started on. The runtime binds the initial thread
// to its first place while it starts, before main, and a program started from
// that thread inherits the narrower set; the runtime's verdict on the places
// depends on the set it starts with. So the set is taken before any library
// starts: the executable's pre-initialisation functions run before the
// constructors of the libraries it links.
static cpu_set_t startup_cpus;
static bool startup_cpus_known;

static void record_startup_cpus(int, char **, char **)
{
    int saved_errno = errno;
    startup_cpus_known = sched_getaffinity(0, sizeof startup_cpus, &startup_cpus) == 0;
    errno = saved_errno;
}

__attribute__((section(".preinit_array"),
               used)) static void (*const record_startup_cpus_entry)(int, char **, char **) = record_startup_cpus;

static const char *proc_bind_name(omp_proc_bind_t bind)
{
    switch (bind) {
    case omp_proc_bind_false:
        return "false";
    case omp_proc_bind_true:
        return "true";
    case omp_proc_bind_master:
        return "master";
    case omp_proc_bind_close:
        return "close";
    case omp_proc_bind_spread:
        return "spread";
    }
    return "unknown";
}

static int compare_ints(const void *a, const void *b)
{
    int x = *(const int *)a, y = *(const int *)b;
    return (x > y) - (x < y);
}

void write_place(FILE *out, const int *ids, int count)
{
    int *sorted = (int *)malloc(((size_t)count + 1) * sizeof(int));
    if (sorted == NULL)
        return;
    if (count > 0) {
        memcpy(sorted, ids, (size_t)count * sizeof(int));
        qsort(sorted, (size_t)count, sizeof(int), compare_ints);
    }
    putc('{', out);
    bool first = true;
    for (int i = 0; i < count;) {
        // A run of consecutive ids is one interval, start:length.
        int j = i + 1;
        while (j < count && sorted[j] <= sorted[j - 1] + 1)
            j++;
        int length = sorted[j - 1] - sorted[i] + 1;
        fprintf(out, first ? "%d" : ",%d", sorted[i]);
        if (length > 1)
            fprintf(out, ":%d", length);
        first = false;
        i = j;
    }
    putc('}', out);
    free(sorted);
}

// The runtime's place list, allocated; NULL when it has none.
static char *place_list(int places)
{
    if (places <= 0)
        return NULL;
    char *text = NULL;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (out == NULL)
        return NULL;
    for (int p = 0; p < places; p++) {
        int count = omp_get_place_num_procs(p);
        int *ids = (int *)malloc(((size_t)(count > 0 ? count : 0) + 1) * sizeof(int));
        if (ids == NULL)
            break;
        if (count > 0)
            omp_get_place_proc_ids(p, ids);
        if (p > 0)
            putc(',', out);
        write_place(out, ids, count > 0 ? count : 0);
        free(ids);
    }
    fclose(out);
    return text;
}

void placement_verdict(const char *runtime_output, bool *places_rejected, bool *proc_bind_rejected)
{
    static const char prefix[] = "libgomp: ";
    *places_rejected = *proc_bind_rejected = false;
    for (const char *line = runtime_output; *line;) {
        const char *end = strchr(line, '\n');
        size_t length = end != NULL ? (size_t)(end - line) : strlen(line);
        if (length >= sizeof prefix - 1 && strncmp(line, prefix, sizeof prefix - 1) == 0) {
            // The line's words, without the prefix, as a string of their own.
            char words[512];
            size_t n = length - (sizeof prefix - 1);
            if (n >= sizeof words)
                n = sizeof words - 1;
            memcpy(words, line + sizeof prefix - 1, n);
            words[n] = '\0';
            if (strstr(words, "OMP_PROC_BIND") != NULL)
                *proc_bind_rejected = true;
            else if (strstr(words, "OMP_PLACES") != NULL || strstr(words, "places") != NULL)
                *places_rejected = true;
        }
        line += length;
        if (*line == '\n')
            line++;
    }
}

// What the runtime prints at start-up under this environment: this program
// started once more as "--version", its standard output discarded. Returns
// false when the program could not be started.
static bool runtime_startup_output(char *buf, size_t size)
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
    char version[] = "--version";
    char *argv[] = {(char *)prog_name, version, NULL};
    // The environment as it is, with the probe's mark added.
    size_t count = 0;
    while (environ[count] != NULL)
        count++;
    char **env = (char **)malloc((count + 2) * sizeof *env);
    if (env == NULL) {
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return false;
    }
    memcpy(env, environ, count * sizeof *env);
    char mark[] = PLACEMENT_PROBE_VARIABLE "=1";
    env[count] = mark;
    env[count + 1] = NULL;
    // The program starts on the CPUs this one started on, then this thread
    // goes back to its place.
    cpu_set_t own;
    bool switched = startup_cpus_known && sched_getaffinity(0, sizeof own, &own) == 0
                    && sched_setaffinity(0, sizeof startup_cpus, &startup_cpus) == 0;
    pid_t child;
    int failed = posix_spawn(&child, "/proc/self/exe", &actions, NULL, argv, env);
    free(env);
    if (switched)
        sched_setaffinity(0, sizeof own, &own);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    size_t used = 0;
    if (failed == 0) {
        // Read to the end, so that the child never waits on a full pipe;
        // what does not fit is dropped.
        char chunk[512];
        for (;;) {
            ssize_t n = read(pipe_ends[0], chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            size_t keep = (size_t)n < size - 1 - used ? (size_t)n : size - 1 - used;
            memcpy(buf + used, chunk, keep);
            used += keep;
        }
        while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
        }
    }
    close(pipe_ends[0]);
    buf[used] = '\0';
    return failed == 0;
}

void read_placement(struct placement *out)
{
    int saved_errno = errno;
    out->proc_bind = proc_bind_name(omp_get_proc_bind());
    out->place_count = omp_get_proc_bind() == omp_proc_bind_false ? 0 : omp_get_num_places();
    char *places = place_list(out->place_count);
    out->places = places != NULL ? places : "unset";
    if (places == NULL)
        out->place_count = 0;
    out->places_rejected = out->proc_bind_rejected = false;
    // Without either setting the runtime had nothing to reject.
    if (getenv("OMP_PLACES") != NULL || getenv("OMP_PROC_BIND") != NULL) {
        char output[4096];
        if (runtime_startup_output(output, sizeof output)) {
            placement_verdict(output, &out->places_rejected, &out->proc_bind_rejected);
            // A verdict on a setting that is not there is about something else.
            out->places_rejected = out->places_rejected && getenv("OMP_PLACES") != NULL;
            out->proc_bind_rejected = out->proc_bind_rejected && getenv("OMP_PROC_BIND") != NULL;
        }
    }
    errno = saved_errno;
}

void warn_of_rejected_placement(const struct placement *p)
{
    if (!p->places_rejected && !p->proc_bind_rejected)
        return;
    const char *what = p->places_rejected && p->proc_bind_rejected ? "OMP_PLACES and OMP_PROC_BIND"
                       : p->places_rejected                        ? "OMP_PLACES"
                                                                   : "OMP_PROC_BIND";
    if (p->place_count > 0)
        warning("The OpenMP runtime rejected %s; in force: proc_bind %s, %d place%s", what, p->proc_bind,
                p->place_count, p->place_count == 1 ? "" : "s");
    else
        warning("The OpenMP runtime rejected %s; in force: proc_bind %s, no places", what, p->proc_bind);
}
