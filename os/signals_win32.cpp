#include "os/signals_win32.h"

#include <algorithm>

namespace davrilon {

namespace {

// The numbers the log shows, as a POSIX station would show them for the
// same cause (Windows' C runtime numbers SIGINT and SIGBREAK so too).
constexpr int kHangUp = 1;      // SIGHUP: the terminal went away
constexpr int kInterrupt = 2;   // SIGINT
constexpr int kTerminate = 15;  // SIGTERM: the system ends the session's processes
constexpr int kBreak = 21;      // SIGBREAK

// WaitForSingleObject takes a DWORD of milliseconds; INFINITE is not a length.
DWORD WaitMilliseconds(std::chrono::milliseconds length) {
  constexpr std::chrono::milliseconds::rep kLongest = INFINITE - 1;
  return static_cast<DWORD>(
      std::clamp<std::chrono::milliseconds::rep>(length.count(), 0, kLongest));
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  return ProcessStopRequests().OnConsoleEvent(event, kClosingStepsBound);
}

}  // namespace

std::optional<ConsoleStop> ConsoleStopOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return ConsoleStop{kInterrupt, false};
    case CTRL_BREAK_EVENT:
      return ConsoleStop{kBreak, false};
    case CTRL_CLOSE_EVENT:
      return ConsoleStop{kHangUp, true};
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return ConsoleStop{kTerminate, true};
    default:
      return std::nullopt;
  }
}

StopRequests::StopRequests()
    : requested_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      closed_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

StopRequests::~StopRequests() {
  CloseHandle(requested_);
  CloseHandle(closed_);
}

BOOL StopRequests::OnConsoleEvent(DWORD event, std::chrono::milliseconds hold) {
  const std::optional<ConsoleStop> stop = ConsoleStopOf(event);
  if (!stop)
    return FALSE;
  int none = kNoStopRequest;
  number_.compare_exchange_strong(none, stop->number);
  SetEvent(requested_);
  if (stop->ends_process)
    WaitForSingleObject(closed_, WaitMilliseconds(hold));
  return TRUE;
}

void StopRequests::ClosingStepsDone() {
  SetEvent(closed_);
}

bool StopRequests::Pause(std::chrono::milliseconds length) {
  return WaitForSingleObject(requested_, WaitMilliseconds(length)) == WAIT_OBJECT_0;
}

StopRequests& ProcessStopRequests() {
  // Never destroyed: the system may call the handler on its own thread while
  // the process is ending, after the statics are gone.
  static StopRequests* const requests = new StopRequests;
  return *requests;
}

void InstallStopSignalHandlers() {
  ProcessStopRequests();  // made before any event can come
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

int StopSignalNumber() {
  return ProcessStopRequests().number();
}

std::chrono::milliseconds StopRequestLookInterval() {
  return std::chrono::milliseconds(100);
}

void ClosingStepsDone() {
  ProcessStopRequests().ClosingStepsDone();
}

}  // namespace davrilon
