/*
 * Measures durations on a clock that setting the system time does not move, and takes the day from
 * the wall clock.
 */
#include "fallback/timing.h"

#include <time.h>

#include <cstdio>
#include <ctime>

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string format_seconds(double seconds) {
    // Negated so that NaN, which fails the comparison, becomes 0 as negatives do.
    if (!(seconds >= 0)) seconds = 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", seconds);
    return buf;
}

std::string local_date() {
    time_t now = time(nullptr);
    struct tm t {};
    if (!localtime_r(&now, &t)) return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
    return buf;
}
