/*
 * Gives the station its real clock: wall-clock seconds, pauses that end early when a stop signal
 * arrives, and a steady reading. SystemClock() hands out one shared PosixClock. ToLocalTime()
 * turns a reading into the local time that log stamps use.
 */
#include "os/clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

#include "os/signals.h"

namespace davrilon {
namespace {

class PosixClock final : public Clock {
 public:
  std::time_t Now() override { return std::time(nullptr); }

  // A zero or negative pause only yields the processor.
  void Pause(std::chrono::seconds duration) override {
    if (duration <= std::chrono::seconds::zero()) {
      sched_yield();
      return;
    }
    timespec left{static_cast<time_t>(duration.count()), 0};
    // nanosleep writes the time still left back into `left`. A signal that is not a stop request
    // resumes the sleep for the remainder only, and a recorded stop request ends it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
      if (StopSignalNumber() != 0)
        return;
    }
  }

  std::chrono::steady_clock::time_point Monotonic() override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

Clock& SystemClock() {
  // A function-local static, built on the first call and shared by every caller.
  static PosixClock clock;
  return clock;
}

std::tm ToLocalTime(std::time_t t) {
  // Zeroed first, so the result is fully defined even if the conversion fails.
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace davrilon
