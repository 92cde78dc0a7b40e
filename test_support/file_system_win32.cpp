#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include "test_support/file_system.h"

namespace davrilon {

// Windows has no FIFOs in the file system, no device nodes in a directory
// and no permission bits.
TestFifo::TestFifo(const std::filesystem::path&) {}
TestFifo::~TestFifo() = default;
void TestFifo::Feed(std::string_view) {}

bool MakeZeroDevice(const std::filesystem::path&) {
  return false;
}

// A serial device is named by its COM name alone.
std::string MissingSerialDevice(const std::filesystem::path&) {
  return "COM99";
}

std::optional<unsigned> NewFilePermissions() {
  return std::nullopt;
}

bool HeldWriter::Open(const std::filesystem::path& path) {
  Close();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return true;
}

bool HeldWriter::Put(std::string_view text) {
  DWORD written = 0;
  return handle_ != kNone &&
         WriteFile(reinterpret_cast<HANDLE>(handle_), text.data(), static_cast<DWORD>(text.size()),
                   &written, nullptr) &&
         written == text.size();
}

void HeldWriter::Close() {
  if (handle_ != kNone)
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

}  // namespace davrilon
