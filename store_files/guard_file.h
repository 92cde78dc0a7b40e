// The guard file that tells a running station from one that has ended.
#pragma once

#include <cstdint>
#include <filesystem>

namespace davrilon {

// A running station holds its guard file open and locked for the whole run.
// The lock goes with the process, so a guard file left on disk by a copy that
// ended or was killed never blocks the next start. Others may open the file
// for reading and writing meanwhile.
class GuardFile {
 public:
  GuardFile() = default;
  GuardFile(const GuardFile&) = delete;
  GuardFile& operator=(const GuardFile&) = delete;
  ~GuardFile() { Close(); }

  // Whether a running copy holds the file at `path`. On Windows a guard file
  // that nobody holds is deleted here, and one that a running copy holds
  // cannot be; on POSIX a stale guard file is left where it is. Either way
  // CreateAndHold takes over what is left.
  static bool HeldByRunningCopy(const std::filesystem::path& path);

  // Creates the file, or takes over a stale one, holds it and empties it.
  // False when it cannot be created, or another copy holds it.
  bool CreateAndHold(const std::filesystem::path& path);

  // Lets go of the file; it stays on disk.
  void Close();

  bool held() const { return handle_ != kNoHandle; }

 private:
  // The system's own handle of the open file (a descriptor or a HANDLE).
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;
};

}  // namespace davrilon
