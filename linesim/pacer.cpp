/*
 * Paces a byte stream at a serial line's rate. The constructor turns the baud rate into the time
 * one 8N1 byte takes on the line. Release walks the held stream unit by unit, letting Telnet
 * commands through at no cost and each data byte only once its crossing time has passed. The pacer
 * keeps when the last released byte finished crossing and whether data was left waiting, and
 * NextByteDone and AllDone derive wake-up times from that state. In plain-stream mode every byte
 * is data.
 */
#include "linesim/pacer.h"

#include <algorithm>

#include "network_port/telnet_codec.h"

namespace davrilon::linesim {

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

LinePacer::LinePacer(std::uint32_t baud, Stream stream) : stream_(stream) {
  // Integer division truncates, so at 9600 baud 10^10 / 9600 gives 1041666 ns per byte.
  if (baud > 0)
    byte_time_ = Nanos(kNanosPerSecond * kBitsPerByte / baud);
}

// Returns nothing for a cut-off command, so the caller stops there and waits for the rest instead
// of splitting a command.
std::optional<std::size_t> TelnetUnit(std::span<const std::uint8_t> stream, bool& is_data) {
  if (stream.empty())
    return std::nullopt;
  if (stream[0] != telnet::kIac) {
    is_data = true;
    return 1;
  }
  if (stream.size() < 2)
    return std::nullopt;
  const std::uint8_t verb = stream[1];
  // Only IAC IAC is data; it takes two stream bytes but counts as one byte on the line.
  is_data = verb == telnet::kIac;
  switch (verb) {
    case telnet::kIac:
      return 2;
    case telnet::kWill:
    case telnet::kWont:
    case telnet::kDo:
    case telnet::kDont:
      if (stream.size() < 3)
        return std::nullopt;
      return 3;
    case telnet::kSb:
      // Up to IAC SE; IAC IAC inside is an escaped byte of the payload.
      for (std::size_t i = 2; i + 1 < stream.size(); ++i) {
        if (stream[i] != telnet::kIac)
          continue;
        if (stream[i + 1] == telnet::kSe)
          return i + 2;
        // Skips the second byte of an IAC pair, so an escaped IAC in the payload is not taken as
        // the start of IAC SE.
        ++i;
      }
      return std::nullopt;
    default:
      // Any other verb is a two-byte command, such as IAC NOP.
      return 2;
  }
}

std::optional<std::size_t> LinePacer::Unit(std::span<const std::uint8_t> stream,
                                           bool& is_data) const {
  if (stream_ == Stream::kTelnet)
    return TelnetUnit(stream, is_data);
  is_data = true;
  return stream.empty() ? std::nullopt : std::optional<std::size_t>(1);
}

std::size_t LinePacer::Release(std::span<const std::uint8_t> held, TimePoint now) {
  return Release(held, now, now);
}

std::size_t LinePacer::Release(std::span<const std::uint8_t> held, TimePoint now,
                               TimePoint handed_at) {
  if (!pacing())
    return held.size();
  // Data already waiting goes on crossing where the last byte ended; data
  // handed to an idle line starts crossing when it was handed over, but not
  // before the line is free.
  TimePoint crossing =
      data_held_ ? crossed_until_ : std::max(std::min(handed_at, now), crossed_until_);
  data_held_ = false;
  std::size_t released = 0;
  while (released < held.size()) {
    bool is_data = false;
    const std::optional<std::size_t> unit = Unit(held.subspan(released), is_data);
    if (!unit)
      break;
    if (is_data) {
      // A data byte that would not finish by now stops the walk and marks data as held, so the
      // next call goes on from crossing instead of restarting at its own handed_at.
      if (crossing + byte_time_ > now) {
        data_held_ = true;
        break;
      }
      crossing += byte_time_;
      ++data_bytes_;
    }
    released += *unit;
  }
  // Saved even when the walk stopped at a cut-off command, but the next call resumes from it only
  // when data_held_ is set.
  crossed_until_ = crossing;
  return released;
}

std::optional<LinePacer::TimePoint> LinePacer::NextByteDone() const {
  if (!data_held_)
    return std::nullopt;
  return crossed_until_ + byte_time_;
}

std::optional<LinePacer::TimePoint> LinePacer::AllDone(std::span<const std::uint8_t> held) const {
  if (!data_held_)
    return std::nullopt;
  std::uint64_t data = 0;
  std::size_t at = 0;
  while (at < held.size()) {
    bool is_data = false;
    const std::optional<std::size_t> unit = Unit(held.subspan(at), is_data);
    if (!unit)
      break;
    data += is_data ? 1 : 0;
    at += *unit;
  }
  // Each escaped IAC pair counts as one data byte and commands add nothing, so three data bytes
  // held give crossed_until_ plus three byte times.
  return crossed_until_ + byte_time_ * static_cast<std::int64_t>(data);
}

}  // namespace davrilon::linesim
