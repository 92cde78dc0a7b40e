// The guard file on Windows: a running copy's file cannot be deleted, which
// is what tells it from a file left by a copy that has ended.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include <gtest/gtest.h>

#include "store_files/guard_file.h"
#include "test_support/temp_dir.h"

namespace davrilon {
namespace {

class GuardFileWin32 : public ::testing::Test {
 protected:
  HANDLE OpenAsAnotherProgram(DWORD access, DWORD share) const {
    return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  }

  TempDir dir;
  std::filesystem::path path = dir.path() / "OBSLUGA.PC";
};

TEST_F(GuardFileWin32, ARunningCopysFileCannotBeDeletedButMayBeReadAndWritten) {
  GuardFile running;
  ASSERT_TRUE(running.CreateAndHold(path));
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  HANDLE other = OpenAsAnotherProgram(GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  EXPECT_NE(other, INVALID_HANDLE_VALUE) << "others may open it for reading and writing";
  char byte = 0;
  DWORD read = 1;
  EXPECT_TRUE(ReadFile(other, &byte, 1, &read, nullptr));
  EXPECT_EQ(read, 0u) << "empty, and the lock stands in no reader's way";
  CloseHandle(other);

  EXPECT_TRUE(GuardFile::HeldByRunningCopy(path));
  EXPECT_TRUE(dir.Exists("OBSLUGA.PC")) << "the newcomer's deletion failed";
  GuardFile newcomer;
  EXPECT_FALSE(newcomer.CreateAndHold(path));
  EXPECT_TRUE(running.held());
}

TEST_F(GuardFileWin32, AFileLeftByACopyThatEndedIsDeletedAndDoesNotBlock) {
  dir.Write("OBSLUGA.PC", "left by a copy that was killed");
  EXPECT_FALSE(GuardFile::HeldByRunningCopy(path));
  EXPECT_FALSE(dir.Exists("OBSLUGA.PC"));
  GuardFile guard;
  ASSERT_TRUE(guard.CreateAndHold(path));
  guard.Close();
  EXPECT_TRUE(dir.Exists("OBSLUGA.PC")) << "closed, not deleted";
  EXPECT_EQ(dir.Read("OBSLUGA.PC"), "");
}

// A virus scanner or a backup that has the file open keeps it from being
// deleted too; that is no running station.
TEST_F(GuardFileWin32, AnotherProgramThatKeepsTheFileIsNoRunningCopy) {
  dir.Write("OBSLUGA.PC", "");
  HANDLE scanner = OpenAsAnotherProgram(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(GuardFile::HeldByRunningCopy(path));
  EXPECT_TRUE(dir.Exists("OBSLUGA.PC")) << "it could not be deleted";
  GuardFile guard;
  EXPECT_TRUE(guard.CreateAndHold(path));
  CloseHandle(scanner);
}

}  // namespace
}  // namespace davrilon
