// Waits handed to the system's calls. On the hub (32-bit ARM) time_t, long and int are 32 bits,
// while a std::chrono count is 64: a far deadline must saturate, never wrap into a short or
// negative wait.
#pragma once

#include <time.h>

#include <chrono>

namespace vizuzado::os {

// `wait` as a timespec for nanosleep, ppoll, gai_suspend and the like: negative waits are 0,
// waits beyond what time_t holds are its largest value.
timespec ToTimespec(std::chrono::nanoseconds wait);

// `wait` in whole milliseconds for poll and epoll_wait, rounded up so a wait is never shorter than
// asked: negative waits are 0, waits beyond what int holds are its largest value (about 24 days).
int ToPollTimeout(std::chrono::nanoseconds wait);

}  // namespace vizuzado::os
