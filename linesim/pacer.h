// The pace of a serial line on a Telnet stream: a data byte reaches the far
// end only once it has crossed the line (ten bits at 8N1), while Telnet
// commands and notifications take no line time and keep their place in the
// stream. Without a rate nothing is held back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace davrilon::linesim {

// Bits on the line for one byte: a start bit, eight data bits, a stop bit.
constexpr int kBitsPerByte = 10;

class LinePacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Nanos = std::chrono::nanoseconds;

  // `baud` 0: no pacing.
  explicit LinePacer(std::uint32_t baud = 0);

  bool pacing() const { return byte_time_ > Nanos::zero(); }
  Nanos byte_time() const { return byte_time_; }

  // How many bytes from the front of `held` (a Telnet stream that begins at a
  // command or data boundary) have their turn at `now`: every command and
  // every data byte that has crossed the line by then; a command or escape
  // cut off at the end waits for the rest. The data bytes counted are taken
  // as sent: call once for each release. Data handed to an idle line starts
  // crossing at `handed_at` (no later than `now`): when the sender had it
  // ready, whenever it got round to the call.
  std::size_t Release(std::span<const std::uint8_t> held, TimePoint now);
  std::size_t Release(std::span<const std::uint8_t> held, TimePoint now, TimePoint handed_at);

  // When the last data byte released had crossed the line.
  TimePoint crossed_until() const { return crossed_until_; }

  // When the next data byte of what is still held will have crossed the line
  // (nothing while the line has nothing in flight), and when the last of
  // `held` will have (so a waiter can wake exactly at the end of a packet).
  std::optional<TimePoint> NextByteDone() const;
  std::optional<TimePoint> AllDone(std::span<const std::uint8_t> held) const;

  // Data bytes released so far.
  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  Nanos byte_time_{0};
  // While data is held: when the last byte released had crossed the line,
  // which is when the next one starts crossing.
  TimePoint crossed_until_{};
  bool data_held_ = false;
  std::uint64_t data_bytes_ = 0;
};

// The length of the Telnet unit at the front of `stream`: a data byte (1, or
// 2 for an escaped 0xFF) or a command (IAC and its verb, option or
// subnegotiation up to IAC SE); nothing when it is cut off. `is_data` says
// which it is.
std::optional<std::size_t> TelnetUnit(std::span<const std::uint8_t> stream, bool& is_data);

}  // namespace davrilon::linesim
