// The Windows stop requests' own pieces, apart so that tests reach them
// without touching the process's own handler.
#pragma once

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1  // as the C++ library defines it
#include <windows.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "os/signals.h"

namespace davrilon {

// How long the handler of an event that ends the process holds it for the
// closing steps: below the 5 s after which the system ends it anyway.
constexpr std::chrono::milliseconds kClosingStepsBound{4000};

// What a console control event means to the station.
struct ConsoleStop {
  int number;         // as StopSignalNumber() gives it
  bool ends_process;  // the system ends the process when the handler returns
};

// Nothing for an event that is no stop request.
std::optional<ConsoleStop> ConsoleStopOf(DWORD event);

// The stop requests of one process: the first request's number, a wake-up
// for the station's pauses, and the end of its closing steps.
class StopRequests {
 public:
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // What the console's handler does with an event, on the system's thread
  // for it: records the first request and wakes the pauses; for an event that
  // ends the process, holds it until ClosingStepsDone() or `hold` has passed.
  // TRUE when the event was a stop request (the system then calls no other
  // handler).
  BOOL OnConsoleEvent(DWORD event, std::chrono::milliseconds hold);

  int number() const { return number_.load(); }
  void ClosingStepsDone();

  // Sleeps for `length` or until a stop request, whichever comes first
  // (at once when one has come already); true when a request ended it.
  bool Pause(std::chrono::milliseconds length);

  // Signalled from the first request on and never reset, for waits that end
  // on other things as well. The handle stays the requests' own.
  HANDLE requested_event() const { return requested_; }

 private:
  std::atomic<int> number_{kNoStopRequest};
  HANDLE requested_;  // set by the first stop request, never cleared
  HANDLE closed_;     // set when the closing steps are done
};

// The process's own, which the console handler and the real clock use.
StopRequests& ProcessStopRequests();

}  // namespace davrilon
