#include "station/memo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/fakes/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace davrilon {
namespace {

TEST(WriteMemoTest, TheFileHoldsTheLastTextAloneWithNoLineEnd) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "INFO");
  StoreFiles files(dir.path());
  EventLog log;
  ASSERT_TRUE(log.Open(dir.path() / "davrilon.log"));

  WriteMemo(files, log, "INFO\\ODCZYT.KAS", "Z CENTRUM 100 %");
  WriteMemo(files, log, "INFO\\ODCZYT.KAS", "DO CENTRUM 0 %");
  EXPECT_EQ(dir.Read("INFO/ODCZYT.KAS"), "DO CENTRUM 0 %");
  EXPECT_EQ(dir.Read("davrilon.log"), "");
}

TEST(WriteMemoTest, AFileThatCannotBeCreatedIsLoggedEveryTime) {
  TempDir dir;  // no INFO directory
  StoreFiles files(dir.path());
  EventLog log;
  ASSERT_TRUE(log.Open(dir.path() / "davrilon.log"));

  WriteMemo(files, log, "INFO\\ODCZYT.KAS", "Z CENTRUM 1 %");
  WriteMemo(files, log, "INFO\\ODCZYT.KAS", "Z CENTRUM 2 %");
  EXPECT_EQ(dir.Read("davrilon.log"), "Nie stworzono pliku memo\r\nNie stworzono pliku memo\r\n");
}

class ProgressMemoTest : public ::testing::Test {
 protected:
  ProgressMemoTest() {
    std::filesystem::create_directories(dir.path() / "INFO");
    log.Open(dir.path() / "davrilon.log");
  }
  TempDir dir;
  StoreFiles files{dir.path()};
  EventLog log;
};

TEST_F(ProgressMemoTest, TheFileGetsTheNewestTextAtAFlushAndOnlyWhenItChanged) {
  FailingFileOps ops;
  ops.name = "ODCZYT.KAS";
  files.SetFileOps(ops);
  ProgressMemo memo(files, log, "INFO\\ODCZYT.KAS");
  memo.Set("Z CENTRUM 1 %");
  memo.Set("Z CENTRUM 2 %");
  EXPECT_FALSE(dir.Exists("INFO/ODCZYT.KAS")) << "nothing before the flush";
  memo.Flush();
  EXPECT_EQ(dir.Read("INFO/ODCZYT.KAS"), "Z CENTRUM 2 %");
  memo.Set("Z CENTRUM 2 %");
  memo.Flush();
  memo.Flush();
  EXPECT_EQ(std::count(ops.steps.begin(), ops.steps.end(), FailingFileOps::Step::kRename), 1);
}

TEST_F(ProgressMemoTest, AfterAFailedWriteTheSameTextIsWrittenAgain) {
  FailingFileOps ops;
  ops.name = "ODCZYT.KAS";
  ops.fail_at = FailingFileOps::Step::kRename;
  files.SetFileOps(ops);
  {
    ProgressMemo memo(files, log, "INFO\\ODCZYT.KAS");
    memo.Set("Z CENTRUM 5 %");
    memo.Flush();
    memo.Set("Z CENTRUM 5 %");
    memo.Flush();
  }
  EXPECT_EQ(dir.Read("INFO/ODCZYT.KAS"), "Z CENTRUM 5 %");
  log.Close();
  EXPECT_EQ(dir.Read("davrilon.log"), "Nie stworzono pliku memo\r\n");
}

// The system's steps, but the rename of the progress text waits until the
// test lets it go (at most kStuck, after which it counts the wait as stuck).
class StuckDisk : public FileOps {
 public:
  static constexpr std::chrono::seconds kStuck{10};
  bool Write(const std::string& n, std::FILE* f, std::string_view b) override {
    return SystemFileOps().Write(n, f, b);
  }
  bool Flush(const std::string& n, std::FILE* f) override { return SystemFileOps().Flush(n, f); }
  bool Sync(const std::string& n, std::FILE* f) override { return SystemFileOps().Sync(n, f); }
  bool SyncDirectory(const std::string& n, const StoreDirectory& d) override {
    return SystemFileOps().SyncDirectory(n, d);
  }
  bool Rename(const StoreDirectory& d, const std::string& from, const std::string& n) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++renames;
    inside = true;
    changed.notify_all();
    if (!changed.wait_for(lock, kStuck, [this] { return let_go; }))
      stuck = true;
    inside = false;
    lock.unlock();
    return SystemFileOps().Rename(d, from, n);
  }
  void WaitUntilInside() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, kStuck, [this] { return inside; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> lock(mutex);
    let_go = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool let_go = false;
  bool stuck = false;
  int renames = 0;
};

// In the background, a disk that does not answer holds only the writer: the
// exchange goes on giving texts, and the newest one reaches the file.
TEST_F(ProgressMemoTest, InTheBackgroundAStuckDiskNeverHoldsTheExchange) {
  StuckDisk disk;
  files.SetFileOps(disk);
  {
    ProgressMemo memo(files, log, "INFO\\ODCZYT.KAS", /*background=*/true);
    memo.Set("Z CENTRUM 1 %");
    memo.Flush();
    disk.WaitUntilInside();  // the writer is stuck in the rename of 1 %
    memo.Set("Z CENTRUM 2 %");
    memo.Flush();
    memo.Set("Z CENTRUM 3 %");
    memo.Flush();
    disk.LetGo();  // were the exchange waiting for the disk, nothing would let it go
  }
  EXPECT_FALSE(disk.stuck);
  EXPECT_EQ(dir.Read("INFO/ODCZYT.KAS"), "Z CENTRUM 3 %");
  EXPECT_EQ(disk.renames, 2) << "1 %, then the newest: 2 % was overtaken";
}

TEST_F(ProgressMemoTest, InTheBackgroundAFailureIsLoggedByTheExchange) {
  std::filesystem::remove(dir.path() / "INFO");
  {
    ProgressMemo memo(files, log, "INFO\\ODCZYT.KAS", /*background=*/true);
    memo.Set("DO CENTRUM 50 %");
    memo.Flush();
  }
  log.Close();
  EXPECT_EQ(dir.Read("davrilon.log"), "Nie stworzono pliku memo\r\n");
}

}  // namespace
}  // namespace davrilon
