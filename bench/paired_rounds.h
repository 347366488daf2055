// What the paired benches (update_loop_paired.cpp, peak_paired.cpp) share:
// their clock, their rounds in shuffled orders, and the summary of a
// ratio taken within each round.
#pragma once

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

// The q-quantile, between the two nearest values where it falls between
// them (the median of an even count is the mean of the middle two).
static double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    double at = q * (double)(v.size() - 1);
    size_t below = (size_t)at;
    if (below + 1 >= v.size())
        return v[below];
    return v[below] + (at - (double)below) * (v[below + 1] - v[below]);
}

// `rounds` rounds of time_loop(j) for each of `loops` loops, each round in
// an order of its own, shuffled with a fixed seed, so that no loop always
// runs in one place or after another and a run can be repeated.
template <class Time>
static void in_shuffled_rounds(int rounds, size_t loops, Time time_loop)
{
    std::vector<size_t> order(loops);
    for (size_t j = 0; j < loops; j++)
        order[j] = j;
    std::mt19937 shuffle_with(2026);
    for (int r = 0; r < rounds; r++) {
        std::shuffle(order.begin(), order.end(), shuffle_with);
        for (size_t j : order)
            time_loop(j);
    }
}

// "  mine / against  median [quartiles]" of mine[r] / against[r] over the rounds.
static void print_ratio(const std::string &mine, const std::string &against, const std::vector<double> &mine_rates,
                        const std::vector<double> &against_rates, int width)
{
    std::vector<double> q;
    for (size_t r = 0; r < mine_rates.size(); r++)
        q.push_back(mine_rates[r] / against_rates[r]);
    printf("  %-*s / %-16s %.3f [%.3f .. %.3f]\n", width, mine.c_str(), against.c_str(), quantile(q, 0.5),
           quantile(q, 0.25), quantile(q, 0.75));
}
