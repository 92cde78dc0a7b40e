// What tests of the store's files make on the disk that not every system
// has (FIFOs, device nodes, permission bits), and a file held open for
// writing as another program holds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace davrilon {

// A FIFO with a writer that never writes, so that an open that waits for a
// writer returns at once and a FIFO opened by mistake shows as opened, not
// as a hang. Not made where the system has no FIFOs.
class TestFifo {
 public:
  explicit TestFifo(const std::filesystem::path& path);
  ~TestFifo();
  TestFifo(const TestFifo&) = delete;
  TestFifo& operator=(const TestFifo&) = delete;

  bool made() const { return writer_ != kNone; }
  // Gives a reader that opened the FIFO by mistake something to read.
  void Feed(std::string_view bytes);

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t writer_ = kNone;
};

// A character device node (the one /dev/zero is); false where this user may
// not make one, or the system has none.
bool MakeZeroDevice(const std::filesystem::path& path);

// A value of DAVRILON_COMn that names a serial device that is not there
// (the system's error: no such file), beside a scratch directory.
std::string MissingSerialDevice(const std::filesystem::path& scratch);

// The permission bits that a new file gets (0666 less the umask); nothing
// where files have no permission bits.
std::optional<unsigned> NewFilePermissions();

// A file that another program holds open for writing (shared as a C
// runtime's fopen shares it), written piece by piece.
class HeldWriter {
 public:
  HeldWriter() = default;
  ~HeldWriter() { Close(); }
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;

  bool Open(const std::filesystem::path& path);  // created, or emptied
  bool Put(std::string_view text);
  void Close();

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

}  // namespace davrilon
