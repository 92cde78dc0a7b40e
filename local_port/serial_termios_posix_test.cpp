/*
 * Checks the termios port backend against a pseudo-terminal pair: the port opens the terminal side
 * by its name, and the test plays the far end on the controlling side. The fixture's helpers write
 * to and read from the far end and count the bytes waiting on the terminal side. Each helper gives
 * up after kPeerWait, so a broken port fails a test instead of hanging it. The tests cover raw
 * byte transfer, read time-outs, purging, line settings, exclusive opening, modem status, calls on
 * a closed port and a far end that goes away. Only the missing-device test runs without a pair.
 */
#include "local_port/serial_termios_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace davrilon {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The station's time-outs: 3 s between bytes, 3 s in all, no per-byte part.
constexpr PortTimeouts kStationTimeouts{3000, 0, 3000, 3000, 3000};
constexpr auto kPeerWait = 3s;  // how long the far end waits for what the port sent

// All 256 byte values in ascending order, so the value at each index equals the index. A byte that
// the terminal altered or dropped shows up as a mismatch at its own position.
std::vector<std::uint8_t> AllByteValues() {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<std::uint8_t>(i));
  return all;
}

// A pseudo-terminal pair: the port opens the terminal side by name, the test
// plays the far end on the controlling side.
class PtyPort : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256] = {};
    // openpty puts the controlling side in `far_` and the terminal side in `near_`, and writes the
    // terminal side's path into `name`; errno is printed when it fails.
    ASSERT_EQ(openpty(&far_, &near_, name, nullptr, nullptr), 0) << errno;
    path_ = name;
  }
  void TearDown() override {
    close(far_);
    close(near_);
  }

  // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions that return
  // void. Each caller checks the returned pointer with ASSERT_NE before it uses it.
  std::unique_ptr<SerialPort> OpenPort() {
    PortOpenResult r = OpenTermiosPort(path_);
    EXPECT_NE(r.port, nullptr) << "open failed: " << r.error;
    return std::move(r.port);
  }

  void FarWrite(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(write(far_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Bytes waiting on the port's side; waits a little for `expected` to arrive,
  // since the far end's bytes reach the terminal side a moment later.
  int Queued(int expected) {
    int queued = 0;
    const auto end = SteadyClock::now() + kPeerWait;
    // Polls FIONREAD every 10 ms until at least `expected` bytes wait or kPeerWait has passed,
    // then returns what is there. That can be fewer than expected; -1 means the ioctl failed.
    do {
      if (ioctl(near_, FIONREAD, &queued) != 0)
        return -1;
      if (queued >= expected)
        break;
      std::this_thread::sleep_for(10ms);
    } while (SteadyClock::now() < end);
    return queued;
  }

  std::vector<std::uint8_t> FarRead(std::size_t count) {
    std::vector<std::uint8_t> got;
    const auto end = SteadyClock::now() + kPeerWait;
    // Stops when it has the count, at the deadline, or on a read of 0 or less. Each poll waits at
    // most 100 ms, so the deadline is checked about ten times a second.
    while (got.size() < count && SteadyClock::now() < end) {
      pollfd p{far_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      std::uint8_t buf[512];
      // Reads no more than is still wanted, so bytes beyond `count` stay at the far end for a
      // later read.
      const ssize_t n = read(far_, buf, std::min(sizeof buf, count - got.size()));
      if (n <= 0)
        break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  // Set to -1 by the test that closes it early, so that TearDown does not close it again.
  int far_ = -1;
  int near_ = -1;  // kept open so the pair lives as long as the test
  std::string path_;
};

TEST_F(PtyPort, EveryByteValuePassesUnchangedBothWays) {
  auto port = OpenPort();
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->SetTimeouts(kStationTimeouts));
  const auto all = AllByteValues();

  // CR, XON, XOFF and the values above 127 are among those a non-raw terminal maps, acts on or
  // strips. Here the far end must see all 256 bytes exactly as written.
  std::uint32_t written = 0;
  ASSERT_TRUE(port->Write(all, written));
  EXPECT_EQ(written, all.size());
  EXPECT_EQ(FarRead(all.size()), all);

  FarWrite(all);
  // A 256-byte buffer: Read has to gather the whole block within the station's time-outs and
  // report all 256 bytes.
  std::vector<std::uint8_t> in(all.size());
  std::uint32_t got = 0;
  ASSERT_TRUE(port->Read(in, got));
  EXPECT_EQ(got, all.size());
  EXPECT_EQ(in, all);
}

// One of the few real-time tests: the station's exchange counts on a read on a
// silent line ending about 3 s after it began.
TEST_F(PtyPort, ReadOnASilentLineSucceedsEmptyAfterTheTotalTimeout) {
  auto port = OpenPort();
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->SetTimeouts(kStationTimeouts));
  std::vector<std::uint8_t> in(132);
  // The 99 shows that a read which times out sets the count to 0 rather than leaving it as it was.
  std::uint32_t got = 99;
  const auto start = SteadyClock::now();
  ASSERT_TRUE(port->Read(in, got));
  const auto took = SteadyClock::now() - start;
  EXPECT_EQ(got, 0u);
  // The bounds leave room for scheduling: the read must not return early, nor wait long past the 3
  // s total.
  EXPECT_GE(took, 2500ms);
  EXPECT_LE(took, 6000ms);
}

TEST_F(PtyPort, ReadEndsOnTheIntervalAfterAPartialBlock) {
  auto port = OpenPort();
  ASSERT_NE(port, nullptr);
  // 200 ms between bytes and 10 s in all. The line is silent after the seven bytes, so the read
  // ends once the 200 ms interval passes; the 150 ms lower bound allows for timer rounding.
  ASSERT_TRUE(port->SetTimeouts(PortTimeouts{200, 0, 10000, 0, 0}));
  FarWrite({1, 2, 3, 4, 5, 6, 7});
  std::vector<std::uint8_t> in(132);
  std::uint32_t got = 0;
  const auto start = SteadyClock::now();
  ASSERT_TRUE(port->Read(in, got));
  const auto took = SteadyClock::now() - start;
  ASSERT_EQ(got, 7u);
  EXPECT_EQ(std::vector<std::uint8_t>(in.begin(), in.begin() + 7),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_GE(took, 150ms);
  EXPECT_LE(took, 5000ms);  // well before the 10 s total
}

TEST_F(PtyPort, PurgeThrowsAwayWhatCameAndWasNotRead) {
  auto port = OpenPort();
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->SetTimeouts(PortTimeouts{100, 0, 1000, 0, 0}));
  FarWrite({'o', 'l', 'd'});
  // Waits until the three bytes have really reached the terminal side. A purge issued earlier
  // could run before they arrive and leave them to be read as if they were new.
  ASSERT_EQ(Queued(3), 3);
  ASSERT_TRUE(port->PurgeReceive());
  FarWrite({'n', 'e', 'w'});
  std::vector<std::uint8_t> in(8);
  std::uint32_t got = 0;
  ASSERT_TRUE(port->Read(in, got));
  // Only the bytes written after the purge come back; the 100 ms interval ends the read once they
  // have arrived.
  EXPECT_EQ(std::string(in.begin(), in.begin() + got), "new");
}

TEST_F(PtyPort, LineSettingsChangeOnlyTheirFourFields) {
  termios before{};
  ASSERT_EQ(tcgetattr(near_, &before), 0);
  before.c_cflag |= CRTSCTS;  // the port had hardware flow control before the station came
  ASSERT_EQ(tcsetattr(near_, TCSANOW, &before), 0);
  auto port = OpenPort();
  ASSERT_NE(port, nullptr);

  // A pseudo-terminal keeps speed and stop bits but always has 8-bit bytes and no parity.
  const LineSettings good[] = {{9600, 8, 0, 2}, {2400, 8, 0, 0}, {300, 8, 0, 2}};
  // Each good setting must read back field for field. The last one, 300 baud, is the state that
  // the refused settings below must leave in place.
  for (const auto& s : good) {
    ASSERT_TRUE(port->SetLineSettings(s)) << s.baud_rate << " " << port->last_error();
    LineSettings now;
    ASSERT_TRUE(port->GetLineSettings(now));
    EXPECT_EQ(now.baud_rate, s.baud_rate);
    EXPECT_EQ(now.byte_size, s.byte_size);
    EXPECT_EQ(now.parity, s.parity);
    EXPECT_EQ(now.stop_bits, s.stop_bits);
  }
  termios after{};
  ASSERT_EQ(tcgetattr(near_, &after), 0);
  // CRTSCTS was set on the terminal side before the port opened, and changing speed and stop bits
  // must not clear it.
  EXPECT_NE(after.c_cflag & CRTSCTS, 0u) << "hardware flow control was dropped";

  const LineSettings bad[] = {
      {12345, 8, 0, 0}, {9600, 9, 0, 0}, {9600, 4, 0, 0},   {9600, 8, 5, 0}, {9600, 8, 0, 3},
      {9600, 8, 0, 1},  {9600, 5, 0, 2}, {115200, 7, 2, 0},  // valid, but the device does not take
                                                             // all of it
  };
  // Out-of-range sizes, parities, stop bits and baud rates, and combinations the pseudo-terminal
  // cannot honour, must each fail with EINVAL in last_error.
  for (const auto& s : bad) {
    EXPECT_FALSE(port->SetLineSettings(s)) << s.baud_rate << "/" << int(s.byte_size);
    EXPECT_EQ(port->last_error(), static_cast<std::uint32_t>(EINVAL));
  }
  LineSettings kept;
  ASSERT_TRUE(port->GetLineSettings(kept));
  EXPECT_EQ(kept.baud_rate, 300u) << "a refused setting must leave the last good one";
  EXPECT_EQ(kept.stop_bits, 2u);
}

TEST_F(PtyPort, SecondOpenerIsRefusedUntilTheFirstCloses) {
  // While the first port holds the device, a second open gets EBUSY; after Close the device opens
  // again.
  auto first = OpenPort();
  ASSERT_NE(first, nullptr);
  PortOpenResult second = OpenTermiosPort(path_);
  EXPECT_EQ(second.port, nullptr);
  EXPECT_EQ(second.error, static_cast<std::uint32_t>(EBUSY));
  first->Close();
  PortOpenResult third = OpenTermiosPort(path_);
  EXPECT_NE(third.port, nullptr) << third.error;
}

TEST_F(PtyPort, ModemStatusOfAPseudoTerminalIsAFailureWithItsErrorNumber) {
  auto port = OpenPort();
  ASSERT_NE(port, nullptr);
  std::uint32_t status = 0;
  // The pseudo-terminal gives no modem status: the call fails, and last_error holds a non-zero
  // error number.
  EXPECT_FALSE(port->GetModemStatus(status));
  EXPECT_NE(port->last_error(), 0u);
}

TEST_F(PtyPort, EveryCallOnAClosedPortFailsWithBadHandle) {
  auto port = OpenPort();
  ASSERT_NE(port, nullptr);
  port->Close();
  port->Close();  // at most once: the second does nothing
  EXPECT_TRUE(port->is_closed());
  // A byte now waits on the terminal side, so any purge or read that touched the device would
  // consume it. Queued(1) at the end checks that it is still there.
  FarWrite({'x'});
  std::uint8_t buf[4];
  // The 7 is a sentinel. Read and Write share `n`, and the check after the loop shows that the
  // last failing call set it to 0.
  std::uint32_t n = 7;
  LineSettings s;
  PortTimeouts t;
  std::uint32_t status = 0;
  // Every SerialPort operation paired with its name for the failure message. Each must fail and
  // set last_error to EBADF.
  const std::pair<const char*, std::function<bool()>> calls[] = {
      {"GetLineSettings", [&] { return port->GetLineSettings(s); }},
      {"SetLineSettings",
       [&] {
         return port->SetLineSettings(LineSettings{115200, 8, 0, 0});
       }},
      {"GetTimeouts", [&] { return port->GetTimeouts(t); }},
      {"SetTimeouts", [&] { return port->SetTimeouts(kStationTimeouts); }},
      {"GetModemStatus", [&] { return port->GetModemStatus(status); }},
      {"PurgeReceive", [&] { return port->PurgeReceive(); }},
      {"Read", [&] { return port->Read(buf, n); }},
      {"Write", [&] { return port->Write(buf, n); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_FALSE(call()) << name;
    EXPECT_EQ(port->last_error(), static_cast<std::uint32_t>(EBADF)) << name;
  }
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Queued(1), 1) << "a closed port must not purge or read the device";
}

TEST_F(PtyPort, ReadFailsPromptlyWhenTheFarEndGoesAway) {
  auto port = OpenPort();
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->SetTimeouts(kStationTimeouts));
  // With the controlling side closed, the terminal side has no far end; the -1 keeps TearDown from
  // closing it a second time.
  close(far_);
  far_ = -1;
  std::vector<std::uint8_t> in(132);
  std::uint32_t got = 0;
  const auto start = SteadyClock::now();
  // Read must return false with EIO well inside the 3 s time-outs, not wait them out.
  EXPECT_FALSE(port->Read(in, got));
  EXPECT_EQ(port->last_error(), static_cast<std::uint32_t>(EIO));
  EXPECT_LT(SteadyClock::now() - start, 2s);
}

TEST(TermiosPort, MissingDeviceAndNonTerminalAreRefusedWithTheirErrorNumbers) {
  // A path that does not exist fails with ENOENT; /dev/null opens but is not a terminal, so it is
  // refused with ENOTTY.
  PortOpenResult missing = OpenTermiosPort("/dev/davrilon-no-such-port");
  EXPECT_EQ(missing.port, nullptr);
  EXPECT_EQ(missing.error, static_cast<std::uint32_t>(ENOENT));
  PortOpenResult not_tty = OpenTermiosPort("/dev/null");
  EXPECT_EQ(not_tty.port, nullptr);
  EXPECT_EQ(not_tty.error, static_cast<std::uint32_t>(ENOTTY));
}

}  // namespace
}  // namespace davrilon
