/*
 * POSIX versions of the test helpers make their nodes and descriptors with the system calls
 * directly and keep the raw descriptor in an intptr_t, whose -1 from a failed open equals kNone,
 * so a failure needs no separate flag.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "test_support/file_system.h"

namespace davrilon {

namespace {
constexpr mode_t kFileMode = 0644;
constexpr unsigned kNewFileMode = 0666;
}  // namespace

TestFifo::TestFifo(const std::filesystem::path& path) {
  // Opening the FIFO read-write gives it a reader and a writer in one descriptor, so the open does
  // not wait for another party; if mkfifo fails, writer_ stays kNone.
  if (mkfifo(path.c_str(), kFileMode) == 0)
    writer_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

TestFifo::~TestFifo() {
  if (writer_ != kNone)
    close(static_cast<int>(writer_));
}

void TestFifo::Feed(std::string_view bytes) {
  if (writer_ != kNone) {
    // With O_NONBLOCK, a write larger than the pipe can hold comes back short instead of blocking.
    const ssize_t ignored = write(static_cast<int>(writer_), bytes.data(), bytes.size());
    (void)ignored;
  }
}

bool MakeZeroDevice(const std::filesystem::path& path) {
  constexpr unsigned kMemoryMajor = 1;
  constexpr unsigned kZeroMinor = 5;
  return mknod(path.c_str(), S_IFCHR | kFileMode, makedev(kMemoryMajor, kZeroMinor)) == 0;
}

std::string MissingSerialDevice(const std::filesystem::path& scratch) {
  return (scratch / "no-such-device").string();
}

std::optional<unsigned> NewFilePermissions() {
  // The umask can only be read by setting it, so it is set to 0 and put straight back; with a mask
  // of 022 the result is 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return kNewFileMode & ~static_cast<unsigned>(mask);
}

bool HeldWriter::Open(const std::filesystem::path& path) {
  // Closing first keeps a second Open from leaving the earlier descriptor open.
  Close();
  handle_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  return handle_ != kNone;
}

bool HeldWriter::Put(std::string_view text) {
  return handle_ != kNone && write(static_cast<int>(handle_), text.data(), text.size()) ==
                                 static_cast<ssize_t>(text.size());
}

void HeldWriter::Close() {
  if (handle_ != kNone)
    close(static_cast<int>(handle_));
  handle_ = kNone;
}

}  // namespace davrilon
