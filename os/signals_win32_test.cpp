#include "os/signals_win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace davrilon {
namespace {

using namespace std::chrono_literals;

constexpr auto kLongHold = 60s;  // longer than any test waits
constexpr auto kThreadWait = 10s;

TEST(ConsoleStop, EveryStopEventHasANonZeroNumberAndOnlyTheEndingOnesHold) {
  struct Case {
    DWORD event;
    int number;
    bool ends_process;
  };
  const Case cases[] = {
      {CTRL_C_EVENT, 2, false},      {CTRL_BREAK_EVENT, 21, false},   {CTRL_CLOSE_EVENT, 1, true},
      {CTRL_LOGOFF_EVENT, 15, true}, {CTRL_SHUTDOWN_EVENT, 15, true},
  };
  for (const Case& c : cases) {
    const std::optional<ConsoleStop> stop = ConsoleStopOf(c.event);
    ASSERT_TRUE(stop.has_value()) << c.event;
    EXPECT_NE(stop->number, kNoStopRequest) << c.event;
    EXPECT_EQ(stop->number, c.number) << c.event;
    EXPECT_EQ(stop->ends_process, c.ends_process) << c.event;
  }
  for (DWORD other : {3ul, 4ul, 7ul, 100ul})
    EXPECT_FALSE(ConsoleStopOf(other).has_value()) << other;
}

// Ctrl+C is event 0, yet it is a stop request: the first request's number
// stays, and the handler lets the system go on at once.
TEST(StopRequests, FirstRequestIsKeptAndCtrlCIsOne) {
  StopRequests requests;
  EXPECT_EQ(requests.number(), kNoStopRequest);
  EXPECT_FALSE(requests.Pause(1ms)) << "a pause ended by no request";
  EXPECT_FALSE(requests.OnConsoleEvent(7, kLongHold)) << "not a stop event";
  EXPECT_EQ(requests.number(), kNoStopRequest);

  EXPECT_TRUE(requests.OnConsoleEvent(CTRL_C_EVENT, kLongHold));  // would hang if it held
  EXPECT_EQ(requests.number(), 2);
  EXPECT_TRUE(requests.OnConsoleEvent(CTRL_BREAK_EVENT, kLongHold));
  EXPECT_EQ(requests.number(), 2) << "a later request replaced the first";
  EXPECT_TRUE(requests.Pause(std::chrono::hours(1))) << "a pause after the request waited";
}

// A pause in progress ends when the request comes from the handler's thread.
TEST(StopRequests, RequestEndsAPauseInProgress) {
  StopRequests requests;
  std::atomic<bool> ended_by_request{false};
  std::thread sleeper([&] { ended_by_request = requests.Pause(kThreadWait * 6); });
  std::this_thread::sleep_for(50ms);
  requests.OnConsoleEvent(CTRL_BREAK_EVENT, kLongHold);
  sleeper.join();
  EXPECT_TRUE(ended_by_request);
}

// The window being closed: the handler holds the process until the closing
// steps are done, and no longer.
TEST(StopRequests, ClosingWindowIsHeldUntilTheClosingStepsAreDone) {
  StopRequests requests;
  std::atomic<bool> returned{false};
  BOOL taken = FALSE;
  std::thread handler([&] {
    taken = requests.OnConsoleEvent(CTRL_CLOSE_EVENT, kLongHold);
    returned = true;
  });
  const auto end = std::chrono::steady_clock::now() + kThreadWait;
  while (requests.number() == kNoStopRequest && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(requests.number(), 1);
  EXPECT_TRUE(requests.Pause(0ms)) << "the station's pauses were not woken";
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "the handler let the process end before the closing steps";
  requests.ClosingStepsDone();
  handler.join();
  EXPECT_TRUE(taken);
}

// A station that never finishes its closing steps holds the process for the
// bound only.
TEST(StopRequests, HoldEndsAtItsBound) {
  for (DWORD event : {CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    StopRequests requests;
    EXPECT_TRUE(requests.OnConsoleEvent(event, 20ms));  // would hang for the long hold
    EXPECT_EQ(requests.number(), 15);
  }
  EXPECT_LT(kClosingStepsBound, 5s) << "the system ends the process after 5 s";
}

// After the closing steps an ending event lets the process go at once.
TEST(StopRequests, ClosingStepsDoneBeforeTheEventHoldNothing) {
  StopRequests requests;
  requests.ClosingStepsDone();
  EXPECT_TRUE(requests.OnConsoleEvent(CTRL_CLOSE_EVENT, kLongHold));
}

}  // namespace
}  // namespace davrilon
