/* A program of two units marked with include/roofline/region.h: this one
 * compiled without OpenMP, region_mixed_team.c with it, linked in either
 * order (region_mixed_main_first, region_mixed_team_first). The header's
 * shared functions must behave alike whichever unit's copy the linker
 * keeps: the team's region written with its team's threads, a region
 * inside a parallel region refused. Exit status 3, as region_program.c. */
#include <roofline/region.h>

#include <stdio.h>
#include <string.h>

void team_region(void);
void region_in_team(void);

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "team";
    roofline_region_begin("serial");
    roofline_region_end("serial", 1.0, 2.0);
    if (strcmp(mode, "team") == 0)
        team_region();
    else if (strcmp(mode, "parallel") == 0)
        region_in_team();
    printf("%s done\n", mode);
    return 3;
}
