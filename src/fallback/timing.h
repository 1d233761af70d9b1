// Monotonic time for the build messages, shown in seconds with one decimal, and the date.
#pragma once

#include <string>

// Seconds on the monotonic clock since an arbitrary fixed point.
double monotonic_seconds();

// "3.2": seconds with exactly one decimal.
std::string format_seconds(double seconds);

// Today's local date, "YYYY-MM-DD": the date TeX reads into \year, \month and \day.
std::string local_date();
