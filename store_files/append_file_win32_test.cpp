#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include <gtest/gtest.h>

#include <string_view>

#include "store_files/append_file.h"
#include "test_support/temp_dir.h"

namespace davrilon {
namespace {

// Another program opens the event log while the station holds it and writes
// at its own position: every line of the station still lands at the end,
// byte for byte.
TEST(AppendFileWin32, OthersMayReadAndWriteWhileEveryWriteLandsAtTheEnd) {
  TempDir dir;
  dir.Write("davrilon.log", "earlier run\r\n");
  AppendFile log;
  ASSERT_EQ(log.Open(dir.path() / "davrilon.log"), std::error_code());
  constexpr std::string_view kFirst = "Parametry OK\r\n";
  ASSERT_TRUE(log.Write(kFirst.data(), kFirst.size()));

  HANDLE other = CreateFileW((dir.path() / "davrilon.log").c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  char head[7] = {};
  DWORD count = 0;
  ASSERT_TRUE(ReadFile(other, head, 7, &count, nullptr));
  EXPECT_EQ(std::string_view(head, count), "earlier");
  SetFilePointer(other, 0, nullptr, FILE_END);
  ASSERT_TRUE(WriteFile(other, "other\n", 6, &count, nullptr));

  constexpr std::string_view kSecond = "Port zosta\xb3 zamkni\xeaty\r\n";
  ASSERT_TRUE(log.Write(kSecond.data(), kSecond.size()));
  CloseHandle(other);
  log.Close();
  EXPECT_EQ(dir.Read("davrilon.log"),
            "earlier run\r\nParametry OK\r\nother\nPort zosta\xb3 zamkni\xeaty\r\n");
}

}  // namespace
}  // namespace davrilon
