#include <time.h>

#include "os/clock.h"
#include "os/signals_win32.h"

namespace davrilon {
namespace {

class Win32Clock final : public Clock {
 public:
  std::time_t Now() override { return std::time(nullptr); }

  // A stop request ends the pause at once, also one that came before it.
  void Pause(std::chrono::seconds duration) override {
    if (duration <= std::chrono::seconds::zero()) {
      SwitchToThread();
      return;
    }
    ProcessStopRequests().Pause(duration);
  }

  std::chrono::steady_clock::time_point Monotonic() override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

Clock& SystemClock() {
  static Win32Clock clock;
  return clock;
}

// In the system's time zone, as the store PC's clock shows it.
std::tm ToLocalTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

}  // namespace davrilon
