// Monotonic time for the build messages, shown in seconds with one decimal.
#pragma once

#include <string>

// Seconds on the monotonic clock since an arbitrary fixed point.
double monotonic_seconds();

// "3.2": seconds with exactly one decimal.
std::string format_seconds(double seconds);
