/*
 * Drives SetUpPort through its opener parameter, handing it a LentPort that forwards to the rig's
 * scripted port, so the scripted port and its record of calls outlive the set-up. The success
 * tests check the exact event-log text, the line settings and time-outs the scripted port ends
 * with, and the order of port calls. A table of failure cases then breaks one step at a time and
 * checks the log, the console, the close counts, that the log and guard are closed, and that
 * exactly one diagnostic line is written. WatchingConsole snapshots state at the console text and
 * at the key wait, so the order of closing, writing and waiting can be tested.
 */
#include "modem/port_setup.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "os/diagnostics.h"
#include "os/system_errors.h"
#include "test_support/modem_rig.h"

namespace davrilon {
namespace {

using Kind = PortEvent::Kind;

// Lends the test's scripted port to SetUpPort, which owns what it opens: the
// scripted port outlives the set-up, so the test can look at it afterwards.
// Counts every Close() asked for, also those that would find the port closed.
class LentPort : public SerialPort {
 public:
  // Both references point at fixture members (or at a loop-local rig), which outlive the LentPort
  // destroyed with SetUpPort's unique_ptr.
  LentPort(SerialPort& port, int& close_calls) : port_(port), close_calls_(close_calls) {}
  bool GetLineSettings(LineSettings& s) override { return port_.GetLineSettings(s); }
  bool SetLineSettings(const LineSettings& s) override { return port_.SetLineSettings(s); }
  bool GetTimeouts(PortTimeouts& t) override { return port_.GetTimeouts(t); }
  bool SetTimeouts(const PortTimeouts& t) override { return port_.SetTimeouts(t); }
  bool GetModemStatus(std::uint32_t& s) override { return port_.GetModemStatus(s); }
  bool PurgeReceive() override { return port_.PurgeReceive(); }
  bool Read(std::span<std::uint8_t> into, std::uint32_t& got) override {
    return port_.Read(into, got);
  }
  bool Write(std::span<const std::uint8_t> bytes, std::uint32_t& written) override {
    return port_.Write(bytes, written);
  }
  // The count is of requests, so the failure test can compare it with the scripted port's own
  // close count and catch a second Close() on an already closed port.
  void Close() override {
    ++close_calls_;
    port_.Close();
  }
  bool is_closed() const override { return port_.is_closed(); }
  std::uint32_t last_error() const override { return port_.last_error(); }

 private:
  SerialPort& port_;
  int& close_calls_;
};

// A console that notes, when the station waits for the key, whether the
// port, the event log and the guard file were closed already, and, when the
// console text goes out, what the log file held.
class WatchingConsole : public FakeConsole {
 public:
  explicit WatchingConsole(StationRig& rig) : rig_(rig) {}
  void WriteText(std::string_view text) override {
    // A copy of the whole log at the moment the text is shown; the failure test uses it to prove
    // the console text precedes the log line.
    log_at_text = rig_.LogFile();
    FakeConsole::WriteText(text);
  }
  int ReadKey() override {
    // True only if all three were closed before the wait began.
    all_closed_at_key = rig_.port.is_closed() && !rig_.log.is_open() && !rig_.guard.held();
    return FakeConsole::ReadKey();
  }
  std::optional<std::string> log_at_text;
  std::optional<bool> all_closed_at_key;

 private:
  StationRig& rig_;
};

class PortSetUpTest : public ::testing::Test {
 protected:
  // Each call records the COM name asked for; with open_error set the opener returns no port, that
  // error and open_reason. Either way the location is "/dev/ttyS0", which gives the "COM1 =
  // /dev/ttyS0" prefix of every diagnostic.
  std::unique_ptr<SerialPort> Run() {
    return SetUpPort(station, [this](std::string_view name) {
      opened_names.emplace_back(name);
      if (open_error)
        return PortOpenResult{nullptr, *open_error, open_reason, "/dev/ttyS0"};
      return PortOpenResult{std::make_unique<LentPort>(rig.port, close_calls), 0, "", "/dev/ttyS0"};
    });
  }
  void SetUp() override {
    // Collects the standard-error lines so the tests can compare them exactly.
    station.diagnose = [this](std::string_view line) { diagnostics.emplace_back(line); };
  }

  StationRig rig;
  // Declared after rig because it holds a reference to it; members are built in declaration order,
  // and station after both.
  WatchingConsole console{rig};
  // The rig's parts with WatchingConsole in place of the rig's own console.
  Station station{rig.station.config, rig.log,    console,  rig.clock,
                  rig.files,          rig.runner, rig.guard};
  std::vector<std::string> opened_names;
  std::optional<std::uint32_t> open_error;
  std::string open_reason;
  int close_calls = 0;
  std::vector<std::string> diagnostics;  // the lines for standard error
};

constexpr char kOpened[] = "Port COM1 otwarty\r\n";
constexpr char kStateRead[] = "Status odczytany\r\n";
constexpr char kConfigured[] = "Port zasta\xb3 skonfigurowany poprawnie.\r\n";
constexpr char kSwitchedOn48[] =
    "Modem jest zal\xb9"
    "czony,warto\x9c\xe6 odczytana: 48\r\n";
constexpr char kTimeoutsRead[] = "Timeoty odczytane\r\n";
constexpr char kTimeoutsWritten[] = "Timeoty zosta\xb3y zapisane\r\n";

// Joins the expected log lines in order; each constant already carries its line ending.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines)
    out += l;
  return out;
}

TEST_F(PortSetUpTest, SuccessSetsTheLineAndTimeOutsAndSetsTheModemUp) {
  // The log and guard start open, so the later checks that they remain open show the success path
  // closes neither.
  ASSERT_TRUE(rig.log_opened && rig.guard_held);
  rig.port.status = [] { return kModemCtsOn | kModemDsrOn; };  // 0x30: logged as 48
  std::unique_ptr<SerialPort> port = Run();

  ASSERT_NE(port, nullptr);
  EXPECT_EQ(opened_names, std::vector<std::string>{"COM1"});
  EXPECT_EQ(rig.LogFile(),
            Lines({kOpened, kStateRead, kConfigured, kSwitchedOn48, kTimeoutsRead, kTimeoutsWritten,
                   logged::kHangUp, logged::kReset, logged::kEchoOff, logged::kQuiet,
                   logged::kAutoAnswer, logged::kModemSet}));

  // 115200 8N1 over the port's odd start values; the per-byte read part kept.
  EXPECT_EQ(rig.port.line.baud_rate, 115200u);
  EXPECT_EQ(rig.port.line.byte_size, 8);
  EXPECT_EQ(rig.port.line.parity, kNoParity);
  EXPECT_EQ(rig.port.line.stop_bits, kOneStopBit);
  EXPECT_EQ(rig.port.timeouts.read_interval_ms, 3000u);
  // 7 is the scripted port's starting value; SetUpPort never assigns this field, so it must
  // survive the write-back.
  EXPECT_EQ(rig.port.timeouts.read_total_multiplier_ms, 7u);
  EXPECT_EQ(rig.port.timeouts.read_total_constant_ms, 3000u);
  EXPECT_EQ(rig.port.timeouts.write_total_multiplier_ms, 3000u);
  EXPECT_EQ(rig.port.timeouts.write_total_constant_ms, 3000u);

  // Read, change, write back: in this order, before the first command.
  std::vector<Kind> kinds;
  for (const auto& e : rig.port.events)
    kinds.push_back(e.kind);
  // Guards the six-element slice below against a shorter event list.
  ASSERT_GE(kinds.size(), 6u);
  EXPECT_EQ(std::vector<Kind>(kinds.begin(), kinds.begin() + 6),
            (std::vector<Kind>{Kind::kGetLine, Kind::kSetLine, Kind::kStatus, Kind::kGetTimeouts,
                               Kind::kSetTimeouts, Kind::kWrite}));

  // The two pauses belong to the modem set-up; the port set-up adds none.
  EXPECT_EQ(rig.clock.pauses, (std::vector<int>{1, 1})) << "only the modem's own pauses";
  EXPECT_EQ(close_calls, 0);
  EXPECT_TRUE(rig.log.is_open());
  EXPECT_TRUE(rig.guard.held());
  EXPECT_TRUE(console.events.empty());
  EXPECT_EQ(console.keys_read, 0);
  EXPECT_TRUE(diagnostics.empty()) << "nothing to explain";
}

TEST_F(PortSetUpTest, APortThatCannotBeOpenedIsExplainedOnStandardError) {
  // The first run has an empty reason, so the text comes from ErrorText; the second has a reason,
  // so the number follows it in parentheses: 22 becomes "(22)".
  const std::uint32_t refused = SystemErrorNumber(std::errc::connection_refused);
  open_error = refused;
  EXPECT_EQ(Run(), nullptr);
  open_error = 22;
  open_reason = "DAVRILON_COM1 is neither a device path (/dev/...) nor rfc2217://HOST:PORT";
  EXPECT_EQ(Run(), nullptr);
  EXPECT_EQ(diagnostics,
            (std::vector<std::string>{
                "COM1 = /dev/ttyS0: cannot open: " + ErrorText(refused),
                "COM1 = /dev/ttyS0: cannot open: DAVRILON_COM1 is neither a device path (/dev/...) "
                "nor rfc2217://HOST:PORT (22)"}));
}

// Each single bit must pass, since only a status of exactly zero counts as switched off.
TEST_F(PortSetUpTest, AnyStatusLineCountsAsSwitchedOn) {
  for (std::uint32_t bit : {kModemCtsOn, kModemDsrOn, kModemRingOn, kModemRlsdOn}) {
    // A fresh rig per bit keeps each run's port, log and modem script apart.
    StationRig other;
    other.port.status = [bit] { return bit; };
    Station s{other.station.config, other.log,    other.console, other.clock,
              other.files,          other.runner, other.guard};
    EXPECT_NE(
        SetUpPort(s,
                  [&](std::string_view) {
                    // Error and the remaining fields take their defaults.
                    return PortOpenResult{std::make_unique<LentPort>(other.port, close_calls), 0};
                  }),
        nullptr)
        << "status " << bit;
    // No key wait shows the switched-off branch was not taken.
    EXPECT_EQ(other.console.keys_read, 0);
  }
}

// --- every failure of the set-up ends the station with everything closed ---

struct FailureCase {
  const char* name;
  // Set only for the case where no port is ever made.
  std::optional<std::uint32_t> open_error;  // the open itself fails
  // The third value comes back as the error number in the log: 5 gives "... 5", and 0xFFFFFFFF is
  // logged as 4294967295.
  std::optional<ScriptedPort::Failure> port_failure;
  bool modem_switched_off;
  // The whole log file, compared exactly.
  std::string log;
  std::vector<std::string> console;
  // Expected both from the scripted port and from the LentPort counter.
  int closes;
  int keys_read;
};
// Named by its row in test listings.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class PortSetUpFailure : public PortSetUpTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PortSetUpFailure, LogsWhyAndClosesEverything) {
  const FailureCase& c = GetParam();
  open_error = c.open_error;
  if (c.port_failure)
    rig.port.failures.push_back(*c.port_failure);
  if (c.modem_switched_off)
    rig.port.status = [] { return 0u; };

  EXPECT_EQ(Run(), nullptr);

  EXPECT_EQ(rig.LogFile(), c.log);
  EXPECT_EQ(console.events, c.console);
  EXPECT_EQ(rig.port.closes, c.closes);
  EXPECT_EQ(close_calls, c.closes) << "the port is closed once, not again";
  EXPECT_EQ(console.keys_read, c.keys_read);
  EXPECT_FALSE(rig.log.is_open());
  EXPECT_FALSE(rig.guard.held());
  EXPECT_TRUE(rig.clock.pauses.empty()) << "no pause anywhere in a failed set-up";
  // One line for the IT person names the port, where it leads and what failed.
  ASSERT_EQ(diagnostics.size(), 1u);
  // rfind from position 0 returning 0 tests that the line starts with the prefix.
  EXPECT_EQ(diagnostics[0].rfind("COM1 = /dev/ttyS0: ", 0), 0u) << diagnostics[0];
  // Only the switched-off case waits for a key, so only it has these snapshots.
  if (c.keys_read > 0) {
    ASSERT_TRUE(console.all_closed_at_key.has_value());
    EXPECT_TRUE(*console.all_closed_at_key) << "the key is waited for after everything is closed";
    ASSERT_TRUE(console.log_at_text.has_value());
    EXPECT_EQ(console.log_at_text->find("zalaczony"), std::string::npos)
        << "the console text goes out before the log line";
  }
}

// In "open" no port exists and GiveUp gets nullptr, hence zero closes. In "modem_set_up" the
// failed write has closed the port, GiveUp finds it closed, and both counters stay at one. The
// last argument names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, PortSetUpFailure,
    ::testing::Values(
        FailureCase{"open",
                    2u,
                    std::nullopt,
                    false,
                    "B\xb3\xb9"
                    "d otwierania po\xb3\xb9"
                    "czenia 2\r\n",
                    {},
                    0,
                    0},
        FailureCase{"get_line",
                    std::nullopt,
                    ScriptedPort::Failure{Kind::kGetLine, 1, 5},
                    false,
                    Lines({kOpened,
                           "B\xb3\xb9"
                           "d odczytu stanu portu 5\r\n"}),
                    {},
                    1,
                    0},
        FailureCase{"set_line",
                    std::nullopt,
                    ScriptedPort::Failure{Kind::kSetLine, 1, 22},
                    false,
                    Lines({kOpened, kStateRead,
                           "B\xb3\xb9"
                           "d konfiguracji portu 22\r\n"}),
                    {},
                    1,
                    0},
        FailureCase{"status",
                    std::nullopt,
                    ScriptedPort::Failure{Kind::kStatus, 1, 0xFFFFFFFFu},
                    false,
                    Lines({kOpened, kStateRead, kConfigured,
                           "B\xb3\xb9"
                           "d Odczytu statusu 4294967295\r\n"}),
                    {},
                    1,
                    0},
        FailureCase{"switched_off",
                    std::nullopt,
                    std::nullopt,
                    true,
                    Lines({kOpened, kStateRead, kConfigured, "Modem nie jest zalaczony !!!\r\n"}),
                    {"text Modem nie jest załączony !!!"},
                    1,
                    1},
        FailureCase{"get_timeouts",
                    std::nullopt,
                    ScriptedPort::Failure{Kind::kGetTimeouts, 1, 5},
                    false,
                    Lines({kOpened, kStateRead, kConfigured, kSwitchedOn48,
                           "B\xb3\xb9"
                           "d odczytu TimeOut-\xf3w .5\r\n"}),
                    {},
                    1,
                    0},
        FailureCase{"set_timeouts",
                    std::nullopt,
                    ScriptedPort::Failure{Kind::kSetTimeouts, 1, 5},
                    false,
                    Lines({kOpened, kStateRead, kConfigured, kSwitchedOn48, kTimeoutsRead,
                           "B\xb3\xb9"
                           "d konfiguracji TimeOut-\xf3w 5\r\n"}),
                    {},
                    1,
                    0},
        FailureCase{"modem_set_up",
                    std::nullopt,
                    ScriptedPort::Failure{Kind::kWrite, 1, 5},
                    false,
                    Lines({kOpened, kStateRead, kConfigured, kSwitchedOn48, kTimeoutsRead,
                           kTimeoutsWritten, logged::kHangUp, logged::kSendFailed, "ATH0\r\r\n",
                           logged::kNotReset, "Nie ustawiono modemu\r\n"}),
                    {},
                    1,
                    0}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace davrilon
