/*
 * Turns the port's time-out fields into absolute end times when a transfer starts, then tells at
 * any later moment how long that transfer may still wait. A read also counts the interval from its
 * last byte, which BytesCame records, and Remaining takes whichever limit ends first; an empty
 * answer means no limit applies.
 */
#include "serial_port/port_timing.h"

#include <algorithm>
#include <climits>

namespace davrilon {

namespace {

using std::chrono::milliseconds;

// Constant + count x multiplier in 64 bits, so a long write cannot wrap around.
std::optional<PortTime> TotalEnd(std::uint32_t constant_ms, std::uint32_t multiplier_ms,
                                 std::size_t count, PortTime start) {
  // Only both parts at 0 mean no limit; a constant of 0 with a multiplier of 10 still ends a
  // 50-byte transfer after 500 ms.
  if (constant_ms == 0 && multiplier_ms == 0)
    return std::nullopt;
  // Widened to 64 bits first: 0xFFFFFFFF + 4 x 0xFFFFFFFF ms is 5 x 0xFFFFFFFF, which would wrap
  // in 32 bits.
  const auto total =
      milliseconds(constant_ms) +
      milliseconds(static_cast<std::int64_t>(multiplier_ms) * static_cast<std::int64_t>(count));
  return start + total;
}

}  // namespace

ReadDeadline::ReadDeadline(const PortTimeouts& timeouts, std::size_t count, PortTime start)
    : total_end_(TotalEnd(timeouts.read_total_constant_ms, timeouts.read_total_multiplier_ms, count,
                          start)) {
  // An interval of 0 leaves interval_ empty, so only the total can end the read.
  if (timeouts.read_interval_ms != 0)
    interval_ = milliseconds(timeouts.read_interval_ms);
}

std::optional<milliseconds> ReadDeadline::Remaining(PortTime now) const {
  std::optional<milliseconds> left;
  if (total_end_)
    left = TimeLeft(*total_end_, now);
  // The interval counts only once a byte has come; interval 100 ms, bytes at 50 and 120 ms, asked
  // at 200 ms gives 120 + 100 - 200 = 20 ms.
  if (interval_ && last_byte_) {
    const milliseconds interval_left = TimeLeft(*last_byte_ + *interval_, now);
    left = left ? std::min(*left, interval_left) : interval_left;
  }
  return left;
}

WriteDeadline::WriteDeadline(const PortTimeouts& timeouts, std::size_t count, PortTime start)
    : end_(TotalEnd(timeouts.write_total_constant_ms, timeouts.write_total_multiplier_ms, count,
                    start)) {}

std::optional<milliseconds> WriteDeadline::Remaining(PortTime now) const {
  if (!end_)
    return std::nullopt;
  return TimeLeft(*end_, now);
}

}  // namespace davrilon
