#include "linesim/pacer.h"

#include <gtest/gtest.h>

#include <vector>

#include "network_port/telnet_codec.h"

namespace davrilon::linesim {
namespace {

using telnet::kIac;
using TimePoint = LinePacer::TimePoint;
using std::chrono::microseconds;
using std::chrono::seconds;

// 9600 baud: a byte crosses the line in 1041 us.
constexpr std::uint32_t kBaud = 9600;
const TimePoint t0 = TimePoint() + seconds(100);

// A stream held by a sender that releases what the pacer lets go.
struct Sender {
  LinePacer pacer{kBaud};
  std::vector<std::uint8_t> held;
  std::vector<std::uint8_t> sent;
  void Hand(std::vector<std::uint8_t> bytes) {
    held.insert(held.end(), bytes.begin(), bytes.end());
  }
  std::size_t At(TimePoint now) {
    const std::size_t n = pacer.Release(held, now);
    sent.insert(sent.end(), held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
};

TEST(LinePacer, WithoutARateNothingIsHeldBack) {
  LinePacer pacer;
  const std::vector<std::uint8_t> stream = {'A', kIac, telnet::kNop, 'B'};
  EXPECT_EQ(pacer.Release(stream, t0), stream.size());
  EXPECT_EQ(pacer.NextByteDone(), std::nullopt);
}

TEST(LinePacer, EachDataByteArrivesOnceItHasCrossedTheLine) {
  Sender s;
  const auto byte = s.pacer.byte_time();
  EXPECT_EQ(byte, microseconds(1041) + std::chrono::nanoseconds(666));
  s.Hand({'A', 'B', 'C'});
  EXPECT_EQ(s.At(t0), 0u);
  EXPECT_EQ(s.pacer.NextByteDone(), t0 + byte);
  EXPECT_EQ(s.pacer.AllDone(s.held), t0 + 3 * byte);
  EXPECT_EQ(s.At(t0 + byte - microseconds(1)), 0u);
  EXPECT_EQ(s.At(t0 + byte), 1u);
  EXPECT_EQ(s.At(t0 + 3 * byte), 2u) << "what crossed meanwhile goes together";
  EXPECT_EQ(s.pacer.data_bytes(), 3u);
  EXPECT_EQ(s.pacer.NextByteDone(), std::nullopt);
}

TEST(LinePacer, TelnetCommandsTakeNoLineTimeAndKeepTheirPlace) {
  Sender s;
  const auto byte = s.pacer.byte_time();
  const std::vector<std::uint8_t> will = {kIac, telnet::kWill, telnet::kOptComPort};
  const std::vector<std::uint8_t> notify = {kIac, telnet::kSb, telnet::kOptComPort, 107, kIac,
                                            kIac, kIac,        telnet::kSe};
  s.Hand(will);
  s.Hand({'A'});
  s.Hand(notify);
  s.Hand({kIac, kIac, 'B'});  // an escaped 0xFF is one byte on the line
  EXPECT_EQ(s.At(t0), will.size()) << "the command at once, the data waits";
  EXPECT_EQ(s.At(t0 + byte), 1 + notify.size()) << "the notification right after its data";
  EXPECT_EQ(s.At(t0 + 2 * byte), 2u);
  EXPECT_EQ(s.At(t0 + 3 * byte), 1u);
  EXPECT_TRUE(s.held.empty());
  EXPECT_EQ(s.pacer.data_bytes(), 3u);
}

TEST(LinePacer, ACommandCutOffAtTheEndWaitsForTheRest) {
  Sender s;
  s.Hand({kIac, telnet::kSb, telnet::kOptComPort, 7, 0});
  EXPECT_EQ(s.At(t0 + seconds(1)), 0u);
  s.Hand({kIac, telnet::kSe});
  EXPECT_EQ(s.At(t0 + seconds(1)), 7u);
  s.Hand({kIac});
  EXPECT_EQ(s.At(t0 + seconds(2)), 0u);
}

TEST(LinePacer, AnIdleLineBanksNoTime) {
  Sender s;
  const auto byte = s.pacer.byte_time();
  s.Hand({'A'});
  s.At(t0);
  EXPECT_EQ(s.At(t0 + byte), 1u);
  // Long after, the next byte still needs its own time on the line.
  s.Hand({'B', 'C'});
  const TimePoint later = t0 + seconds(10);
  EXPECT_EQ(s.At(later), 0u);
  EXPECT_EQ(s.At(later + byte), 1u);
  // A sender that looks late finds everything that crossed meanwhile.
  s.Hand({'D', 'E'});
  EXPECT_EQ(s.At(later + 10 * byte), 3u);
}

// A sender that gets round to the line late still has its data cross from
// when it was ready: the pacer does not count the sender's lag as line time.
TEST(LinePacer, DataCrossesFromWhenItWasHandedOver) {
  Sender s;
  const auto byte = s.pacer.byte_time();
  s.Hand({'A', 'B'});
  const TimePoint late = t0 + 3 * byte / 2;
  EXPECT_EQ(s.pacer.Release(s.held, late, t0), 1u) << "A crossed at t0 + one byte time";
  s.held.erase(s.held.begin());
  EXPECT_EQ(s.pacer.Release(s.held, t0 + 2 * byte, t0), 1u);
  // Never from before the line was free, nor from after now.
  s.held = {'C'};
  EXPECT_EQ(s.pacer.Release(s.held, t0 + 2 * byte, t0), 0u);
  EXPECT_EQ(s.pacer.NextByteDone(), t0 + 3 * byte);
}

TEST(LinePacer, APlainStreamHasNoCommands) {
  LinePacer pacer(kBaud, LinePacer::Stream::kPlain);
  const std::vector<std::uint8_t> bytes = {kIac, telnet::kNop, kIac};
  EXPECT_EQ(pacer.Release(bytes, t0), 0u);
  EXPECT_EQ(pacer.AllDone(bytes), t0 + 3 * pacer.byte_time());
  EXPECT_EQ(pacer.Release(bytes, t0 + 3 * pacer.byte_time()), 3u);
  EXPECT_EQ(pacer.data_bytes(), 3u);
}

}  // namespace
}  // namespace davrilon::linesim
