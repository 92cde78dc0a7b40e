// Deadline arithmetic for the waits on the system's steady clock: how long a
// wait may still last, and the same as poll() takes it.
#pragma once

#include <chrono>
#include <optional>

namespace davrilon {

using SteadyTime = std::chrono::steady_clock::time_point;

// A wait for poll(): -1 for no limit, otherwise whole milliseconds rounded up
// (so a wait never spins on a zero time-out before its deadline) and capped.
int PollMilliseconds(std::optional<std::chrono::milliseconds> wait);

// The time left until `end` at `now`, never negative.
std::chrono::milliseconds TimeLeft(SteadyTime end, SteadyTime now);

}  // namespace davrilon
