/*
 * Converts the time left before a steady-clock deadline into the millisecond count that poll()
 * takes.
 */
#include "os/deadline.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace davrilon {

std::chrono::milliseconds TimeLeft(SteadyTime end, SteadyTime now) {
  if (now >= end)
    return std::chrono::milliseconds(0);
  // Rounded up: 1.2 ms left gives 2 ms, never 1.
  return std::chrono::ceil<std::chrono::milliseconds>(end - now);
}

int PollMilliseconds(std::optional<std::chrono::milliseconds> wait) {
  // No limit becomes poll()'s -1 (wait for ever). Negative values clamp to 0 and huge ones to
  // INT_MAX.
  if (!wait)
    return -1;
  return static_cast<int>(std::clamp<std::int64_t>(wait->count(), 0, INT_MAX));
}

}  // namespace davrilon
