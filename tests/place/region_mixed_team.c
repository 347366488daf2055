/* The OpenMP unit of region_mixed_main.c. */
#include <roofline/region.h>

void team_region(void);
void region_in_team(void);

static volatile double sink;

/* A region around a parallel loop: threads is the team's size. */
void team_region(void)
{
    double a[4];
    roofline_region_begin("around a team");
#pragma omp parallel for num_threads(4)
    for (int i = 0; i < 4; i++)
        a[i] = 2.0 * i;
    sink = a[3];
    roofline_region_end("around a team", 4.0, 8.0);
}

/* Regions inside a parallel region: refused, nothing written. */
void region_in_team(void)
{
#pragma omp parallel num_threads(4)
    {
        roofline_region_begin("in a team");
        roofline_region_end("in a team", 1.0, 1.0);
    }
}
