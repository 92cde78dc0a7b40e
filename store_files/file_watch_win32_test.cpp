// What the portable file watch tests leave out on Windows: the changes a
// companion program makes besides writing a new file, the rearming between
// waits, and stop requests.
#include "store_files/file_watch_win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <thread>

#include "test_support/temp_dir.h"

namespace davrilon {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A wait that ends before this was ended by something; one that runs to its
// time-out takes longer. Neither is a speed goal.
constexpr milliseconds kLongWait{30'000};
constexpr milliseconds kEndedEarly{15'000};
constexpr milliseconds kQuietWait{100};
constexpr milliseconds kRequestAfter{50};

milliseconds TimeOfWait(FileWatch& watch, milliseconds timeout) {
  const auto start = steady_clock::now();
  watch.Wait(timeout);
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

// Changes made to the watched directory after Watch() and before the wait.
struct ChangeCase {
  const char* name;
  std::function<void(const TempDir& watched, const TempDir& elsewhere)> before_watch;
  std::function<void(const TempDir& watched, const TempDir& elsewhere)> change;
};
// Named by its row in test listings.
void PrintTo(const ChangeCase& c, std::ostream* os) {
  *os << c.name;
}

class FileWatchChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(FileWatchChange, EndsTheNextWaitAtOnce) {
  TempDir watched;
  TempDir elsewhere;
  StopRequests stops;
  GetParam().before_watch(watched, elsewhere);
  std::unique_ptr<FileWatch> watch = MakeFileWatch(stops);
  ASSERT_TRUE(watch->Watch(watched.path()));
  GetParam().change(watched, elsewhere);
  EXPECT_LT(TimeOfWait(*watch, kLongWait), kEndedEarly) << "the change was not seen";
}

void Nothing(const TempDir&, const TempDir&) {}

INSTANTIATE_TEST_SUITE_P(
    Table, FileWatchChange,
    ::testing::Values(ChangeCase{"written_through_a_temporary_name", Nothing,
                                 [](const TempDir& w, const TempDir&) {
                                   w.Write("POSTEP.tmp", "50");
                                   fs::rename(w.path() / "POSTEP.tmp", w.path() / "POSTEP.PC");
                                 }},
                      ChangeCase{"moved_in_from_another_directory",
                                 [](const TempDir&, const TempDir& e) { e.Write("GOTOWE.PC", ""); },
                                 [](const TempDir& w, const TempDir& e) {
                                   fs::rename(e.path() / "GOTOWE.PC", w.path() / "GOTOWE.PC");
                                 }},
                      ChangeCase{
                          "existing_file_written_again",
                          [](const TempDir& w, const TempDir&) { w.Write("POSTEP.PC", "25"); },
                          [](const TempDir& w, const TempDir&) {
                            std::ofstream(w.path() / "POSTEP.PC", std::ios::binary | std::ios::app)
                                << "75";
                          }}),
    [](const auto& p) { return std::string(p.param.name); });

// A change made after a quiet wait, before the next one, ends that one: the
// watch goes on between waits, it is not started afresh by each.
TEST(FileWatchWin32, AChangeBetweenTwoWaitsEndsTheSecond) {
  TempDir dir;
  StopRequests stops;
  std::unique_ptr<FileWatch> watch = MakeFileWatch(stops);
  ASSERT_TRUE(watch->Watch(dir.path()));
  dir.Write("A", "1");
  watch->Wait(kLongWait);  // takes it
  EXPECT_GE(TimeOfWait(*watch, kQuietWait), kQuietWait) << "a change was taken twice";

  dir.Write("B", "2");
  EXPECT_LT(TimeOfWait(*watch, kLongWait), kEndedEarly) << "the watch was not rearmed";
}

// Watching another directory drops the first.
TEST(FileWatchWin32, WatchingAnotherDirectoryForgetsTheFirst) {
  TempDir first;
  TempDir second;
  StopRequests stops;
  std::unique_ptr<FileWatch> watch = MakeFileWatch(stops);
  ASSERT_TRUE(watch->Watch(first.path()));
  ASSERT_TRUE(watch->Watch(second.path()));
  first.Write("A", "1");
  EXPECT_GE(TimeOfWait(*watch, kQuietWait), kQuietWait);
  second.Write("B", "2");
  EXPECT_LT(TimeOfWait(*watch, kLongWait), kEndedEarly);
}

// A stop request ends a wait in progress, and every wait after it at once.
TEST(FileWatchWin32, AStopRequestEndsTheWaits) {
  TempDir dir;
  StopRequests stops;
  std::unique_ptr<FileWatch> watch = MakeFileWatch(stops);
  ASSERT_TRUE(watch->Watch(dir.path()));
  std::thread request([&] {
    std::this_thread::sleep_for(kRequestAfter);
    stops.OnConsoleEvent(CTRL_BREAK_EVENT, milliseconds(0));
  });
  EXPECT_LT(TimeOfWait(*watch, kLongWait), kEndedEarly) << "the request did not end the wait";
  request.join();
  EXPECT_LT(TimeOfWait(*watch, kLongWait), kEndedEarly) << "a wait after the request";
}

}  // namespace
}  // namespace davrilon
