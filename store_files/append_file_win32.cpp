#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1  // as the C++ library defines it
#include <windows.h>

#include <algorithm>
#include <limits>

#include "store_files/append_file.h"

namespace davrilon {

namespace {

HANDLE HandleOf(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

// Opened for appending only: the system puts every write at the file's end,
// also after what other programs have written meanwhile. Others may open the
// file for reading and writing while the station holds it.
std::error_code AppendFile::Open(const std::filesystem::path& path) {
  Close();
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return {};
}

bool AppendFile::Write(const char* bytes, std::size_t count) {
  if (handle_ == kNoHandle)
    return false;
  while (count > 0) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(count, std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!WriteFile(HandleOf(handle_), bytes, chunk, &written, nullptr) || written == 0)
      return false;
    bytes += written;
    count -= written;
  }
  return true;
}

void AppendFile::Close() {
  if (handle_ != kNoHandle) {
    CloseHandle(HandleOf(handle_));
    handle_ = kNoHandle;
  }
}

}  // namespace davrilon
