/*
 * Writes one text line per fact of a paced call, each prefixed with the current call number and
 * flushed at once. CallStarts comes first for each call: it sets that number and the zero that
 * Event measures from, then logs "ring" at 0.
 */
#include "linesim/timing.h"

namespace davrilon::linesim {

namespace {

// duration_cast truncates, so 1999 ns prints as "1".
std::string Micros(std::chrono::nanoseconds length) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(length).count());
}

}  // namespace

TimingLog::TimingLog(const std::string& path) {
  if (path.empty())
    return;
  file_.open(path, std::ios::trunc);
  ok_ = file_.is_open();
}

void TimingLog::CallStarts(int call, TimePoint at) {
  call_ = call;
  call_start_ = at;
  Event("ring", at);
}

void TimingLog::Event(std::string_view name, TimePoint at) {
  Add("event " + std::string(name) + " " + Micros(at - call_start_));
}

void TimingLog::Turnaround(std::string_view direction, std::chrono::nanoseconds length) {
  Add("turnaround " + std::string(direction) + " " + Micros(length));
}

void TimingLog::Transfer(std::string_view direction, std::int64_t bytes,
                         std::chrono::nanoseconds length) {
  Add("transfer " + std::string(direction) + " " + std::to_string(bytes) + " " + Micros(length));
}

void TimingLog::Add(const std::string& line) {
  if (!file_.is_open())
    return;
  file_ << "call " << call_ << " " << line << "\n";
  file_.flush();
}

}  // namespace davrilon::linesim
