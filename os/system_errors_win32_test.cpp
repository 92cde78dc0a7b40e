#include "os/system_errors.h"

#include <gtest/gtest.h>

#include <string>

#include "os/diagnostics.h"
#include "test_support/tcp_listener.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1  // as the C++ library defines it
#include <windows.h>

namespace davrilon {
namespace {

// The numbers the station gives its own failures are those the system gives
// when it meets the same failure itself.
TEST(SystemErrorNumber, IsWhatTheSystemGivesForTheSameFailure) {
  DWORD n = 0;
  char byte = 0;
  ASSERT_FALSE(ReadFile(INVALID_HANDLE_VALUE, &byte, 1, &n, nullptr));
  EXPECT_EQ(SystemErrorNumber(std::errc::bad_file_descriptor), GetLastError())
      << "a call on a closed handle";

  ASSERT_EQ(CreateFileA("\\\\.\\COM199", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(SystemErrorNumber(std::errc::no_such_file_or_directory), GetLastError())
      << "a port that is not there";

  std::uint16_t free_port = 0;
  {
    TcpListener gone;
    std::uint32_t error = 0;
    ASSERT_TRUE(gone.Listen(0, 0, error)) << error;
    free_port = gone.port();
  }
  const TcpLookup lookup = LookUpTcp("127.0.0.1", std::to_string(free_port));
  ASSERT_FALSE(lookup.endpoints.empty()) << lookup.error;
  std::uint32_t error = 0;
  const TcpSocket refused = TcpSocket::Connect(
      lookup.endpoints, std::chrono::steady_clock::now() + std::chrono::seconds(5), error);
  EXPECT_FALSE(refused.is_open());
  EXPECT_EQ(SystemErrorNumber(std::errc::connection_refused), error) << "nobody listening";
}

// The IT person's line names a Windows error in words and by its number.
TEST(ErrorText, NamesAWindowsErrorInWordsAndNumber) {
  const std::string text = ErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(text.ends_with(" (2)")) << text;
  EXPECT_GT(text.size(), std::string(" (2)").size() + 1) << "no words: " << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_NE(text[0], 'T') << "begins with a capital: " << text;
  EXPECT_EQ(ErrorText(0xDEADBEEF), "error (3735928559)");
}

}  // namespace
}  // namespace davrilon
