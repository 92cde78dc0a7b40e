/*
 * Opens the event log with O_APPEND, so the system places each write at the file's current end,
 * even after other programs' writes. Write() loops until every byte is out.
 */
#include "store_files/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace davrilon {

std::error_code AppendFile::Open(const std::filesystem::path& path) {
  Close();
  // Open() closes any earlier file first. The 0644 mode applies only when the file is created
  // here.
  handle_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (handle_ == kNoHandle)
    return std::error_code(errno, std::system_category());
  return {};
}

bool AppendFile::Write(const char* bytes, std::size_t count) {
  if (handle_ == kNoHandle)
    return false;
  // After a partial write the loop goes on past what was written: 100 bytes with 60 written leaves
  // 40 for the next call. A write interrupted by a signal is retried.
  while (count > 0) {
    ssize_t n = write(static_cast<int>(handle_), bytes, count);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

void AppendFile::Close() {
  if (handle_ != kNoHandle) {
    close(static_cast<int>(handle_));
    handle_ = kNoHandle;
  }
}

}  // namespace davrilon
