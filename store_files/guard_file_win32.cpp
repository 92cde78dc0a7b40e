// The guard file on Windows: the running station holds it open without
// sharing the right to delete it, so a newcomer's deletion fails and its
// test open succeeds; a guard file left by a copy that has ended is deleted.
// A lock far beyond the file's (empty) content tells the running copy from
// any other program that keeps the file from being deleted for a moment (a
// virus scanner, a backup), and two copies that start together from each
// other.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1  // as the C++ library defines it
#include <windows.h>

#include <chrono>
#include <cstdint>

#include "store_files/guard_file.h"

namespace davrilon {

namespace {

// Far beyond anything that is ever read from the file, so the lock never
// stands in a reader's way.
constexpr std::uint64_t kLockOffset = std::uint64_t{1} << 40;
constexpr DWORD kLockLength = 1;

// A newcomer's test takes the lock for a moment; a copy that is creating its
// guard file just then tries again a few times before it gives up.
constexpr int kLockAttempts = 10;
constexpr std::chrono::milliseconds kLockRetryPause{10};

// Others may read and write the guard file while the station holds it, but
// not delete it.
constexpr DWORD kGuardSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

OVERLAPPED LockPlace() {
  OVERLAPPED place{};
  place.Offset = static_cast<DWORD>(kLockOffset & 0xFFFFFFFFu);
  place.OffsetHigh = static_cast<DWORD>(kLockOffset >> 32);
  return place;
}

bool Lock(HANDLE file, DWORD how) {
  OVERLAPPED place = LockPlace();
  return LockFileEx(file, how | LOCKFILE_FAIL_IMMEDIATELY, 0, kLockLength, 0, &place) != 0;
}

void Unlock(HANDLE file) {
  OVERLAPPED place = LockPlace();
  UnlockFileEx(file, 0, kLockLength, 0, &place);
}

bool TakeLock(HANDLE file) {
  for (int attempt = 1;; ++attempt) {
    if (Lock(file, LOCKFILE_EXCLUSIVE_LOCK))
      return true;
    if (GetLastError() != ERROR_LOCK_VIOLATION || attempt == kLockAttempts)
      return false;
    Sleep(static_cast<DWORD>(kLockRetryPause.count()));
  }
}

}  // namespace

bool GuardFile::HeldByRunningCopy(const std::filesystem::path& path) {
  // A guard file that nobody holds goes; the running copy's cannot.
  DeleteFileW(path.c_str());
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, kGuardSharing | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  // Still there: the running copy's lock says whether it is the one that
  // keeps it.
  const bool locked = Lock(file, 0);
  const bool held = !locked && GetLastError() == ERROR_LOCK_VIOLATION;
  if (locked)
    Unlock(file);
  CloseHandle(file);
  return held;
}

bool GuardFile::CreateAndHold(const std::filesystem::path& path) {
  Close();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kGuardSharing, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  if (!TakeLock(file)) {
    CloseHandle(file);  // a running copy holds it, or one that started at the same moment
    return false;
  }
  // Emptied only once it is ours: a stale guard file may hold anything.
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
    CloseHandle(file);
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return true;
}

void GuardFile::Close() {
  if (handle_ != kNoHandle) {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));  // the lock goes with it
    handle_ = kNoHandle;
  }
}

}  // namespace davrilon
