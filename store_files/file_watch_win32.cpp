// The directory's change notifications: the system keeps the handle signalled
// from a change until it is rearmed, so a change made while nobody waits ends
// the next wait at once.
#include "store_files/file_watch_win32.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace davrilon {

namespace {

using std::chrono::milliseconds;

// Without a watch a caller is woken this often to look for itself.
constexpr milliseconds kFallbackPoll{50};

// Creation, renaming and deletion of files, and writes to them. The system
// tells no more than that something changed; the caller looks at its files.
constexpr DWORD kWatchedChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;

// Several changes may each have left a mark by the time a wait takes the
// first one; the rearming after it is repeated while the handle is already
// signalled again, this many times at most, so that they are not taken by
// the next wait as a new change.
constexpr int kMostRearms = 64;

// WaitForMultipleObjects takes a DWORD of milliseconds; INFINITE is not a length.
DWORD WaitMilliseconds(milliseconds length) {
  constexpr milliseconds::rep kLongest = INFINITE - 1;
  return static_cast<DWORD>(std::clamp<milliseconds::rep>(length.count(), 0, kLongest));
}

class ChangeNotificationWatch final : public FileWatch {
 public:
  explicit ChangeNotificationWatch(const StopRequests& stops) : stops_(stops) {}
  ~ChangeNotificationWatch() override { Stop(); }

  bool Watch(const std::filesystem::path& directory) override {
    Stop();
    const HANDLE notification =
        FindFirstChangeNotificationW(directory.c_str(), FALSE, kWatchedChanges);
    if (notification == INVALID_HANDLE_VALUE)
      return false;
    notification_ = notification;
    return true;
  }

  void Wait(milliseconds timeout) override {
    const HANDLE stop = stops_.requested_event();
    if (notification_ == INVALID_HANDLE_VALUE) {
      WaitForSingleObject(stop, WaitMilliseconds(std::min(timeout, kFallbackPoll)));
      return;
    }
    const HANDLE wakes[] = {notification_, stop};
    if (WaitForMultipleObjects(2, wakes, FALSE, WaitMilliseconds(timeout)) == WAIT_OBJECT_0)
      Rearm();
  }

  void Stop() override {
    if (notification_ != INVALID_HANDLE_VALUE)
      FindCloseChangeNotification(notification_);
    notification_ = INVALID_HANDLE_VALUE;
  }

 private:
  // Takes every change noted so far; one that comes after it signals the
  // handle again. A handle that cannot be rearmed is given up: the waits
  // then end soon, and the caller still looks at its files.
  void Rearm() {
    for (int i = 0; i < kMostRearms; ++i) {
      if (!FindNextChangeNotification(notification_)) {
        Stop();
        return;
      }
      if (WaitForSingleObject(notification_, 0) != WAIT_OBJECT_0)
        return;
    }
  }

  const StopRequests& stops_;
  HANDLE notification_ = INVALID_HANDLE_VALUE;
};

}  // namespace

std::unique_ptr<FileWatch> MakeFileWatch(const StopRequests& stops) {
  return std::make_unique<ChangeNotificationWatch>(stops);
}

std::unique_ptr<FileWatch> MakeFileWatch() {
  return MakeFileWatch(ProcessStopRequests());
}

}  // namespace davrilon
