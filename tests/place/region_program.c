/* A program marked with include/roofline/region.h, for region_test.py: each
 * mode exercises one rule with known FLOPs and bytes, then ends with exit
 * status 3, which the header must leave as it is. Compiled as C
 * (region_program_c) and as C++ (region_program_cxx, region_program.cpp). */
#include <roofline/region.h>

#include <stdio.h>
#include <string.h>

/* Work the compiler cannot drop, so that a region takes some time. */
static volatile double sink;

static void work(int steps)
{
    double x = 1.0;
    int i;
    for (i = 0; i < steps; i++)
        x = x * 1.0000001 + 1e-9;
    sink = x;
}

static void known(void)
{
    int i;
    /* "alpha": three executions of 100 FLOPs and 800 bytes. */
    for (i = 0; i < 3; i++) {
        roofline_region_begin("alpha");
        work(1000);
        roofline_region_end("alpha", 100.0, 800.0);
    }
    /* A name with a comma and quotes, around a nested region. */
    roofline_region_begin("beta, \"quoted\"");
    roofline_region_begin("inner");
    work(1000);
    roofline_region_end("inner", 1.0, 2.0);
    roofline_region_end("beta, \"quoted\"", 5.0, 7.0);
}

/* Regions of one name nested `levels` deep. */
static void deep(int levels)
{
    roofline_region_begin("deep");
    if (levels > 1)
        deep(levels - 1);
    roofline_region_end("deep", 1.0, 1.0);
}

/* One begin/end pair, and two, alone in a function each: region_cost_check.py
 * reads their machine code. */
void region_pair(void);
void region_pair_twice(void);

void region_pair(void)
{
    roofline_region_begin("pair");
    roofline_region_end("pair", 1.0, 1.0);
}

void region_pair_twice(void)
{
    region_pair();
    roofline_region_begin("second pair");
    roofline_region_end("second pair", 1.0, 1.0);
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "known";
    char longer[300];
    known();
    if (strcmp(mode, "null") == 0) {
        roofline_region_begin(NULL);
        roofline_region_end(NULL, 1.0, 1.0);
    } else if (strcmp(mode, "long") == 0) {
        memset(longer, 'x', sizeof longer - 1);
        longer[sizeof longer - 1] = '\0';
        roofline_region_begin(longer);
        roofline_region_end(longer, 1.0, 1.0);
    } else if (strcmp(mode, "unbegun") == 0) {
        roofline_region_end("never begun", 1.0, 1.0);
        roofline_region_end("never begun", 1.0, 1.0);
    } else if (strcmp(mode, "parallel") == 0) {
#pragma omp parallel num_threads(4)
        {
            roofline_region_begin("in a team");
            work(100);
            roofline_region_end("in a team", 1.0, 1.0);
        }
    } else if (strcmp(mode, "zero") == 0) {
        roofline_region_begin("zero");
        roofline_region_end("zero", 0.0, 8.0);
    } else if (strcmp(mode, "deep") == 0) {
        deep(18);
    } else if (strcmp(mode, "team") == 0) {
        /* A region around a parallel loop: timed by the thread that opens it. */
        roofline_region_begin("around a team");
#pragma omp parallel for num_threads(4)
        for (int i = 0; i < 4; i++)
            work(1000);
        roofline_region_end("around a team", 4.0, 8.0);
    }
    printf("%s done\n", mode);
    return 3;
}
