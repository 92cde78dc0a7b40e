// A file that is only ever appended to, for the event log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace davrilon {

// Every write lands at the file's current end, also when another program has
// written to the file meanwhile. Others may open the file for reading and
// writing while it is held.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() { Close(); }

  // Created when missing, never truncated; the system's error when it
  // cannot be opened, nothing when it is.
  [[nodiscard]] std::error_code Open(const std::filesystem::path& path);
  bool Write(const char* bytes, std::size_t count);
  void Close();
  bool is_open() const { return handle_ != kNoHandle; }

 private:
  // The system's own handle of the open file (a descriptor or a HANDLE).
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;
};

}  // namespace davrilon
