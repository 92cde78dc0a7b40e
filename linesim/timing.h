// Times of a call on a paced line, for the benchmarks: the moments the call
// passes (from its first ring) and the station's turnarounds, one fact a
// line, written only when asked for.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>

#include "os/clock.h"

namespace davrilon::linesim {

class TimingLog {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  TimingLog() = default;
  // Opens `path` for writing; an empty path keeps the log off.
  explicit TimingLog(const std::string& path);
  bool on() const { return file_.is_open(); }
  bool ok() const { return ok_; }

  // A new call rings at `at`: the moments after it count from there.
  void CallStarts(int call, TimePoint at);
  // "call N event NAME MICROSECONDS": the call reached `name` at `at`.
  void Event(std::string_view name, TimePoint at);
  // "call N turnaround DIRECTION MICROSECONDS": from the last byte of what
  // the centre sent to the first byte of the station's answer.
  void Turnaround(std::string_view direction, std::chrono::nanoseconds length);
  // "call N transfer DIRECTION BYTES MICROSECONDS": a file moved.
  void Transfer(std::string_view direction, std::int64_t bytes, std::chrono::nanoseconds length);

 private:
  void Add(const std::string& line);

  std::ofstream file_;
  bool ok_ = true;
  int call_ = 0;
  TimePoint call_start_{};
};

}  // namespace davrilon::linesim
