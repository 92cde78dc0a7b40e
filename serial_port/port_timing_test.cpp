/*
 * Checks the read and write deadlines and the poll-time conversion at fixed moments measured from
 * one start, so no test waits on a real clock. Each table row gives the time-outs, the byte count,
 * when bytes came and the moment asked about, with the remaining wait it expects; a failing read
 * row prints its name.
 */
#include "serial_port/port_timing.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace davrilon {
namespace {

using std::chrono::milliseconds;

// Every moment in the tables is an offset from this one point of steady time.
const PortTime kStart{std::chrono::hours(1)};

// The station's own read time-outs: 3 s between bytes, 3 s in all, no per-byte part.
constexpr PortTimeouts kStation{3000, 0, 3000, 3000, 3000};

struct ReadCase {
  const char* name;
  // Braced in field order (interval, read multiplier, read constant, write multiplier, write
  // constant), so kStation reads with 3000 ms between bytes and 3000 ms in all, and writes with
  // 3000 + count x 3000 ms.
  PortTimeouts timeouts;
  std::size_t count;
  std::vector<int> bytes_at_ms;  // when bytes came, from the start
  int now_ms;
  // Empty when the read is expected to have no limit at that moment.
  std::optional<milliseconds> remaining;
};

TEST(ReadDeadline, EndsOnTheTotalOrTheIntervalWhicheverComesFirst) {
  // In "late byte" the total ends at 3000 ms and the interval at 2500 + 3000 ms, so at 2600 ms the
  // total leaves 400 ms; in "per-byte part" 100 + 50 x 10 gives 600 ms.
  const ReadCase cases[] = {
      {"silent line waits the total", kStation, 132, {}, 0, milliseconds(3000)},
      {"silent line almost over", kStation, 132, {}, 2999, milliseconds(1)},
      {"silent line over", kStation, 132, {}, 3000, milliseconds(0)},
      {"after a byte the interval counts too", kStation, 132, {1000}, 1000, milliseconds(2000)},
      {"late byte: the total still ends it", kStation, 132, {2500}, 2600, milliseconds(400)},
      {"interval restarts with each byte",
       PortTimeouts{100, 0, 0, 0, 0},
       10,
       {50, 120},
       200,
       milliseconds(20)},
      {"interval over", PortTimeouts{100, 0, 0, 0, 0}, 10, {50}, 150, milliseconds(0)},
      {"interval alone waits forever for the first byte",
       PortTimeouts{100, 0, 0, 0, 0},
       10,
       {},
       60000,
       std::nullopt},
      {"per-byte part", PortTimeouts{0, 10, 100, 0, 0}, 50, {}, 0, milliseconds(600)},
      {"no time-outs: no limit", PortTimeouts{}, 132, {10}, 99999, std::nullopt},
      {"no 32-bit wrap",
       PortTimeouts{0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
       4,
       {},
       0,
       milliseconds(5LL * 0xFFFFFFFF)},
  };
  for (const auto& c : cases) {
    ReadDeadline d(c.timeouts, c.count, kStart);
    // Each byte restarts the interval, so only the last one given decides it.
    for (int at : c.bytes_at_ms)
      d.BytesCame(kStart + milliseconds(at));
    EXPECT_EQ(d.Remaining(kStart + milliseconds(c.now_ms)), c.remaining) << c.name;
  }
}

TEST(WriteDeadline, IsConstantPlusThePerBytePartForTheWholeWrite) {
  struct Case {
    PortTimeouts timeouts;
    std::size_t count;
    int now_ms;
    std::optional<milliseconds> remaining;
  };
  // With kStation, a 2-byte write ends at 3000 + 2 x 3000 = 9000 ms; asked at 12000 ms it gives 0,
  // not a negative wait.
  const Case cases[] = {
      {kStation, 2, 0, milliseconds(9000)},
      {kStation, 2, 8999, milliseconds(1)},
      {kStation, 2, 12000, milliseconds(0)},
      {PortTimeouts{}, 1000, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    WriteDeadline d(c.timeouts, c.count, kStart);
    EXPECT_EQ(d.Remaining(kStart + milliseconds(c.now_ms)), c.remaining);
  }
}

TEST(PollMilliseconds, RoundsUpAndCaps) {
  // No limit becomes poll's -1, and anything beyond an int is capped at INT_MAX, since poll takes
  // an int.
  EXPECT_EQ(PollMilliseconds(std::nullopt), -1);
  EXPECT_EQ(PollMilliseconds(milliseconds(0)), 0);
  EXPECT_EQ(PollMilliseconds(milliseconds(1500)), 1500);
  EXPECT_EQ(PollMilliseconds(milliseconds(1LL << 40)), INT_MAX);
  // A microsecond left rounds up to a whole millisecond rather than 0, which would read as over.
  EXPECT_EQ(TimeLeft(kStart + std::chrono::microseconds(1), kStart), milliseconds(1));
  EXPECT_EQ(TimeLeft(kStart, kStart + milliseconds(5)), milliseconds(0));
}

}  // namespace
}  // namespace davrilon
