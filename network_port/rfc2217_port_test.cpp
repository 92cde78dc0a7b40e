#include "network_port/rfc2217_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "network_port/telnet_codec.h"
#include "os/system_errors.h"
#include "sockets/tcp_socket.h"
#include "test_support/fake_clock.h"
#include "test_support/tcp_listener.h"

namespace davrilon {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using telnet::Bytes;
namespace comport = telnet::comport;

constexpr PortTimeouts kStationTimeouts{3000, 0, 3000, 3000, 3000};
constexpr PortTimeouts kShortTimeouts{500, 0, 2000, 0, 2000};
constexpr auto kPeerWait = 5s;  // how long a test's far end waits for what it expects
// The modem lines of a switched-on modem that waits for calls.
constexpr std::uint8_t kIdleLines = comport::kModemStateDsr | comport::kModemStateCts;

Bytes ReadExactly(SerialPort& port, std::size_t count) {
  Bytes in(count);
  std::uint32_t got = 0;
  EXPECT_TRUE(port.Read(in, got)) << port.last_error();
  in.resize(got);
  return in;
}

TEST(NetworkPortAddress, ReadsHostAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"rfc2217://127.0.0.1:7000", true, "127.0.0.1", "7000"},
      {"rfc2217://modem-server.local:65535", true, "modem-server.local", "65535"},
      {"rfc2217://[::1]:2217", true, "::1", "2217"},
      {"rfc2217://127.0.0.1", false, "", ""},
      {"rfc2217://127.0.0.1:", false, "", ""},
      {"rfc2217://:7000", false, "", ""},
      {"rfc2217://host:0", false, "", ""},
      {"rfc2217://host:65536", false, "", ""},
      {"rfc2217://host:70a", false, "", ""},
      {"rfc2217://::1:2217", false, "", ""},
      {"rfc2217://[::1]2217", false, "", ""},
      {"telnet://host:23", false, "", ""},
      {"/dev/ttyUSB0", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto a = ParseNetworkPortAddress(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!c.ok)
      continue;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

// Attempts after a loss, in virtual time: 1 s, then each wait twice the last,
// never more than 60 s; a reconnect starts the rule again.
TEST(ReconnectSchedule, WaitsOneSecondThenDoublesUpToAMinute) {
  using TimePoint = ReconnectSchedule::TimePoint;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  ReconnectSchedule schedule;
  const TimePoint lost_at{100s};
  EXPECT_FALSE(schedule.Due(lost_at + 1h)) << "due without a loss";
  schedule.Lost(lost_at);
  std::vector<long long> attempts;  // ms after the loss
  for (TimePoint t = lost_at; t <= lost_at + 400s; t += 100ms) {
    if (!schedule.Due(t))
      continue;
    attempts.push_back(duration_cast<milliseconds>(t - lost_at).count());
    schedule.Lost(t);  // the failed attempt loses its connection again: no new start
    schedule.AttemptFailed(t);
  }
  EXPECT_EQ(attempts, (std::vector<long long>{1000, 3000, 7000, 15000, 31000, 63000, 123000, 183000,
                                              243000, 303000, 363000}));

  schedule.Reconnected();
  EXPECT_FALSE(schedule.Due(lost_at + 1h));
  const TimePoint lost_again = lost_at + 2h;
  schedule.Lost(lost_again);
  EXPECT_FALSE(schedule.Due(lost_again + 999ms));
  EXPECT_TRUE(schedule.Due(lost_again + 1s));
}

// --- A small access server on 127.0.0.1 for the cases ser2net cannot play:
// silence, refusals, malformed answers, modem line changes, a connection cut
// at will, a server that goes away and comes back on the same port. ---
class TinyAccessServer {
 public:
  struct Behaviour {
    bool offer_com_port = true;
    bool answer_settings = true;
    std::uint8_t modem_lines = 0;  // notified after the client's mask
    // This command (0: none) is answered with `misanswer` as its value.
    std::uint8_t misanswered = 0;
    Bytes misanswer{};
    // The answer to this command (0: none) comes after `stray`, bytes of the
    // server's own that it may send at any time.
    std::uint8_t after_stray = 0;
    Bytes stray{};
    // Line data containing `answer_on` is answered by notifying `answer_lines`,
    // as a modem raises its carrier after "ATHA".
    std::string answer_on{};
    std::uint8_t answer_lines = 0;
  };

  explicit TinyAccessServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    std::uint32_t error = 0;
    if (!Listen(error))
      ADD_FAILURE() << "cannot listen: " << error;
    thread_ = std::thread([this] { Run(); });
  }

  ~TinyAccessServer() {
    stop_ = true;
    thread_.join();
  }

  NetworkPortAddress address() const { return {"127.0.0.1", std::to_string(port_)}; }

  // Closes the connection; the next one is accepted.
  void Drop() { drop_ = true; }
  // Closes the connection and stops listening, as a restarted access server
  // does; ComeBack() listens on the same port again.
  void GoAway() { away_ = true; }
  void ComeBack() { away_ = false; }
  bool listening() const { return listening_; }
  int connections() const { return connections_; }

  void Pause(bool paused) { paused_ = paused; }
  void SendData(const Bytes& data) { Queue(telnet::Escape(data)); }
  void Notify(std::uint8_t lines) {
    Queue(telnet::ComPortU8(comport::ServerReply(comport::kNotifyModemState), lines));
  }

  Bytes Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int purges() {
    std::lock_guard lock(mutex_);
    return purges_;
  }
  // The baud rate the current connection's client set (9600 until it sets one).
  std::uint32_t baud() {
    std::lock_guard lock(mutex_);
    return baud_;
  }
  int masks() {
    std::lock_guard lock(mutex_);
    return masks_;
  }

 private:
  static constexpr int kSmallReceiveBuffer = 64 * 1024;  // so that a client's write can fill it
  static constexpr auto kServerPoll = 5ms;               // how often the server looks around

  // Listens on the port of the first bind for every later one.
  bool Listen(std::uint32_t& error) {
    if (!listener_.Listen(port_, kSmallReceiveBuffer, error))
      return false;
    port_ = listener_.port();
    return true;
  }

  void Queue(const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
  }

  void Run() {
    while (!stop_) {
      if (away_ && listener_.is_open())
        listener_.Close();
      std::uint32_t error = 0;
      if (!away_ && !listener_.is_open() && !Listen(error)) {
        std::this_thread::sleep_for(kServerPoll);
        continue;
      }
      listening_ = listener_.is_open();
      if (!listener_.is_open()) {
        std::this_thread::sleep_for(kServerPoll);
        continue;
      }
      TcpSocket conn = listener_.Accept(2 * kServerPoll);
      if (!conn.is_open())
        continue;
      {
        std::lock_guard lock(mutex_);
        outgoing_.clear();
        baud_ = kFirstBaud;
      }
      ++connections_;
      Serve(conn);
      conn.Close();
      drop_ = false;
    }
  }

  void Serve(TcpSocket& conn) {
    telnet::TelnetDecoder decoder;
    telnet::OptionNegotiator options;
    options.AllowLocal(telnet::kOptBinary);
    options.AllowLocal(telnet::kOptSuppressGoAhead);
    options.AllowRemote(telnet::kOptBinary);
    options.AllowRemote(telnet::kOptSuppressGoAhead);
    if (behaviour_.offer_com_port)
      options.AllowRemote(telnet::kOptComPort);
    std::string line_data;  // what the client sent, for `answer_on`
    while (!stop_ && !drop_ && !away_) {
      {
        std::lock_guard lock(mutex_);
        const TcpTransfer sent = conn.Send(outgoing_);
        outgoing_.erase(outgoing_.begin(),
                        outgoing_.begin() + static_cast<std::ptrdiff_t>(sent.count));
      }
      if (paused_) {
        std::this_thread::sleep_for(kServerPoll);
        continue;
      }
      if (!conn.Wait(false, kServerPoll).readable)
        continue;
      std::uint8_t buf[4096];
      const TcpTransfer got = conn.Receive(buf);
      if (got.peer_closed || got.error != 0)
        return;
      if (got.count == 0)
        continue;
      Bytes answers;
      Bytes data;
      decoder.Feed(
          std::span(buf, got.count),
          [&](std::span<const std::uint8_t> d) { data.insert(data.end(), d.begin(), d.end()); },
          [&](const telnet::TelnetCommand& c) {
            Bytes a = options.Receive(c.verb, c.option);
            if (auto m = telnet::AsComPort(c))
              a = Answer(*m);
            answers.insert(answers.end(), a.begin(), a.end());
          });
      {
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), data.begin(), data.end());
      }
      if (!behaviour_.answer_on.empty())
        line_data.append(data.begin(), data.end());
      if (!behaviour_.answer_on.empty() &&
          line_data.find(behaviour_.answer_on) != std::string::npos) {
        line_data.clear();
        const Bytes lines = telnet::ComPortU8(comport::ServerReply(comport::kNotifyModemState),
                                              behaviour_.answer_lines);
        answers.insert(answers.end(), lines.begin(), lines.end());
      }
      Queue(answers);
    }
  }

  // The server's side of COM-PORT-OPTION: each command answered with +100 and
  // the value in force; a value of 0 asks for it.
  Bytes Answer(const telnet::ComPortMessage& m) {
    if (m.command == behaviour_.after_stray && m.command != 0) {
      Bytes a = behaviour_.stray;
      const Bytes answer = AnswerInTurn(m);
      a.insert(a.end(), answer.begin(), answer.end());
      return a;
    }
    return AnswerInTurn(m);
  }

  // The answer itself.
  Bytes AnswerInTurn(const telnet::ComPortMessage& m) {
    const std::uint8_t reply = comport::ServerReply(m.command);
    if (m.command == behaviour_.misanswered && m.command != 0)
      return telnet::ComPortValue(reply, behaviour_.misanswer);
    switch (m.command) {
      case comport::kSetBaudRate: {
        if (!behaviour_.answer_settings)
          return {};
        std::lock_guard lock(mutex_);
        if (m.U32().value_or(0) != 0)
          baud_ = std::min(*m.U32(), kFastestBaud);
        return telnet::ComPortU32(reply, baud_);
      }
      case comport::kSetDataSize:
      case comport::kSetParity:
      case comport::kSetStopSize: {
        if (!behaviour_.answer_settings)
          return {};
        std::uint8_t& kept = settings_[m.command];
        if (m.U8().value_or(0) != 0)
          kept = *m.U8();
        return telnet::ComPortU8(reply, kept);
      }
      case comport::kSetModemStateMask: {
        {
          std::lock_guard lock(mutex_);
          ++masks_;
        }
        Bytes a = telnet::ComPortU8(reply, m.U8().value_or(0));
        const Bytes lines = telnet::ComPortU8(comport::ServerReply(comport::kNotifyModemState),
                                              behaviour_.modem_lines);
        a.insert(a.end(), lines.begin(), lines.end());
        return a;
      }
      case comport::kPurgeData: {
        std::lock_guard lock(mutex_);
        ++purges_;
        return telnet::ComPortU8(reply, m.U8().value_or(0));
      }
      default:
        return {};
    }
  }

  static constexpr std::uint32_t kFastestBaud = 115200;  // faster requests get this
  static constexpr std::uint32_t kFirstBaud = 9600;      // each connection starts with this

  const Behaviour behaviour_;
  TcpListener listener_;
  std::uint16_t port_ = 0;  // 0 until the first bind, then kept for every later one
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<bool> away_{false};
  std::atomic<bool> listening_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> paused_{false};
  std::mutex mutex_;
  Bytes outgoing_;
  Bytes received_;
  int purges_ = 0;
  int masks_ = 0;
  std::uint32_t baud_ = kFirstBaud;
  std::uint8_t settings_[comport::kSetStopSize + 1] = {0, 0, 8, comport::kParityNone,
                                                       comport::kStopOne};
};

std::unique_ptr<SerialPort> OpenAt(const TinyAccessServer& server) {
  PortOpenResult r = OpenRfc2217Port(server.address());
  EXPECT_NE(r.port, nullptr) << "open failed: " << r.error;
  return std::move(r.port);
}

TEST(Rfc2217Client, DroppedConnectionFailsAReadPromptly) {
  TinyAccessServer server({});
  auto port = OpenAt(server);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->SetTimeouts(kStationTimeouts));
  std::thread dropper([&] {
    std::this_thread::sleep_for(300ms);
    server.Drop();
  });
  Bytes in(132);
  std::uint32_t got = 0;
  const auto start = SteadyClock::now();
  const bool ok = port->Read(in, got);
  const auto took = SteadyClock::now() - start;
  dropper.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(port->last_error(), SystemErrorNumber(std::errc::connection_reset));
  EXPECT_LT(took, 2500ms) << "the read waited for its time-out instead of failing";
  std::uint32_t status = 0;
  EXPECT_FALSE(port->GetModemStatus(status));
  std::uint32_t written = 0;
  EXPECT_FALSE(port->Write(Bytes{'A', 'T'}, written));
}

TEST(Rfc2217Client, WritesToADroppedConnectionFailWithoutSigpipe) {
  TinyAccessServer server({});
  auto port = OpenAt(server);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->SetTimeouts(kShortTimeouts));
  server.Drop();
  std::this_thread::sleep_for(200ms);
  bool failed = false;
  for (int i = 0; i < 20 && !failed; ++i) {  // the first write may still be taken by the kernel
    std::uint32_t written = 0;
    failed = !port->Write(Bytes(1000, 'x'), written);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(failed);
  const std::uint32_t e = port->last_error();
  EXPECT_TRUE(e == SystemErrorNumber(std::errc::broken_pipe) ||
              e == SystemErrorNumber(std::errc::connection_reset))
      << e;
}

TEST(Rfc2217Client, ServerThatDoesNotAnswerASettingFailsWithTimedOut) {
  TinyAccessServer server({.answer_settings = false});
  auto port = OpenAt(server);
  ASSERT_NE(port, nullptr);
  const auto start = SteadyClock::now();
  EXPECT_FALSE(port->SetLineSettings(LineSettings{115200, 8, 0, 0}));
  EXPECT_EQ(port->last_error(), SystemErrorNumber(std::errc::timed_out));
  EXPECT_GE(SteadyClock::now() - start, kAcknowledgeDeadline - 500ms);
  EXPECT_LT(SteadyClock::now() - start, kAcknowledgeDeadline + 3s);
}

TEST(Rfc2217Client, ServerWithoutComPortOptionIsRefused) {
  TinyAccessServer server({.offer_com_port = false});
  PortOpenResult r = OpenRfc2217Port(server.address());
  EXPECT_EQ(r.port, nullptr);
  EXPECT_EQ(r.error, SystemErrorNumber(std::errc::protocol_error));
}

TEST(Rfc2217Client, NobodyListeningIsRefusedWithItsErrorNumber) {
  std::uint16_t port = 0;
  {
    TinyAccessServer gone({});
    port = static_cast<std::uint16_t>(std::stoi(gone.address().port));
  }
  PortOpenResult r = OpenRfc2217Port({"127.0.0.1", std::to_string(port)});
  EXPECT_EQ(r.port, nullptr);
  EXPECT_EQ(r.error, SystemErrorNumber(std::errc::connection_refused));
}

TEST(Rfc2217Client, ModemStatusFollowsNotificationsWithoutWaiting) {
  constexpr std::uint8_t kCarrierDsrCtsWithDeltas = 0xB0 | comport::kModemStateDeltaCarrier;
  TinyAccessServer server({.modem_lines = kCarrierDsrCtsWithDeltas});
  auto port = OpenAt(server);
  ASSERT_NE(port, nullptr);
  std::uint32_t status = 0;
  ASSERT_TRUE(port->GetModemStatus(status));
  EXPECT_EQ(status, kModemRlsdOn | kModemDsrOn | kModemCtsOn) << "delta bits must not show";

  server.Notify(comport::kModemStateRing | comport::kModemStateDsr);
  const auto end = SteadyClock::now() + kPeerWait;
  auto longest = SteadyClock::duration::zero();
  while (status != (kModemRingOn | kModemDsrOn) && SteadyClock::now() < end) {
    const auto start = SteadyClock::now();
    ASSERT_TRUE(port->GetModemStatus(status));
    longest = std::max(longest, SteadyClock::now() - start);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(status, kModemRingOn | kModemDsrOn);
  EXPECT_LT(longest, 500ms) << "reading the status word waited";
}

// The loop's pause and the carrier wait end when the line they wait for
// comes on, whatever other lines do meanwhile; a line that was already on
// when the station last looked does not end them. Long waits: a wait that
// did not end on the line would fail by its result.
TEST(Rfc2217Client, AWaitForAModemLineEndsWhenThatLineComesOn) {
  constexpr std::chrono::seconds kLongWait{60};
  TinyAccessServer server({.modem_lines = kIdleLines});
  auto port = OpenAt(server);
  ASSERT_NE(port, nullptr);
  FakeClock clock;
  std::uint32_t status = 0;
  ASSERT_TRUE(port->GetModemStatus(status));

  std::atomic<bool> ring_sent{false};
  std::thread far_end([&] {
    std::this_thread::sleep_for(50ms);
    server.Notify(kIdleLines & ~comport::kModemStateCts);  // another line changes
    std::this_thread::sleep_for(50ms);
    ring_sent = true;
    server.Notify(kIdleLines | comport::kModemStateRing);
  });
  EXPECT_TRUE(port->WaitForModemLines(kModemRingOn, clock, kLongWait));
  EXPECT_TRUE(ring_sent) << "the wait ended on another line";
  far_end.join();
  EXPECT_TRUE(clock.pauses.empty()) << "waited on the connection, not on the clock";

  // The ring came on after the last look: the next wait ends at once.
  EXPECT_TRUE(port->WaitForModemLines(kModemRingOn, clock, kLongWait));
  // Once the station has seen it, it no longer ends a wait.
  ASSERT_TRUE(port->GetModemStatus(status));
  ASSERT_NE(status & kModemRingOn, 0u);
  EXPECT_FALSE(port->WaitForModemLines(kModemRingOn, clock, std::chrono::seconds(1)));
}

TEST(Rfc2217Client, PurgeDropsWhatWasAlreadyReceived) {
  TinyAccessServer server({});
  auto port = OpenAt(server);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->SetTimeouts(kShortTimeouts));
  server.SendData({'s', 't', 'a', 'l', 'e'});
  std::this_thread::sleep_for(200ms);
  std::uint32_t status = 0;
  ASSERT_TRUE(port->GetModemStatus(status));  // takes the stale bytes in
  ASSERT_TRUE(port->PurgeReceive()) << port->last_error();
  EXPECT_EQ(server.purges(), 1);
  server.SendData({'n', 'e', 'w'});
  const Bytes got = ReadExactly(*port, 3);
  EXPECT_EQ(std::string(got.begin(), got.end()), "new");
}

TEST(Rfc2217Client, SettingsAnsweredWithAnotherValueAreRefused) {
  TinyAccessServer server({});
  auto port = OpenAt(server);
  ASSERT_NE(port, nullptr);
  LineSettings s;
  ASSERT_TRUE(port->GetLineSettings(s));
  EXPECT_EQ(s.baud_rate, 9600u);
  EXPECT_EQ(s.byte_size, 8);
  EXPECT_EQ(s.parity, kNoParity);
  EXPECT_EQ(s.stop_bits, kOneStopBit);
  ASSERT_TRUE(port->SetLineSettings(LineSettings{115200, 7, 2, 2}));
  ASSERT_TRUE(port->GetLineSettings(s));
  EXPECT_EQ(s.baud_rate, 115200u);
  EXPECT_EQ(s.byte_size, 7);
  EXPECT_EQ(s.parity, 2);
  EXPECT_EQ(s.stop_bits, 2);
  EXPECT_FALSE(port->SetLineSettings(LineSettings{230400, 8, 0, 0}));
  EXPECT_EQ(port->last_error(), SystemErrorNumber(std::errc::invalid_argument));
  ASSERT_TRUE(port->GetLineSettings(s));
  EXPECT_EQ(s.baud_rate, 115200u) << "the settings are what the server last answered";
}

// A malformed answer to a line setting is a protocol failure, whether the
// settings are asked for or set; the port stays usable.
TEST(Rfc2217Client, SettingAnsweredWithAValueOfTheWrongWidthIsAProtocolFailure) {
  struct Case {
    const char* name;
    std::uint8_t command;
    Bytes value;
  };
  const Case cases[] = {
      {"baud rate in one byte", comport::kSetBaudRate, {8}},
      {"baud rate in two bytes", comport::kSetBaudRate, {0x25, 0x80}},
      {"data size in four bytes", comport::kSetDataSize, {0, 0, 0, 8}},
      {"parity without a value", comport::kSetParity, {}},
      {"stop size in two bytes", comport::kSetStopSize, {comport::kStopOne, comport::kStopOne}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyAccessServer server({.misanswered = c.command, .misanswer = c.value});
    auto port = OpenAt(server);
    ASSERT_NE(port, nullptr);
    LineSettings s;
    EXPECT_FALSE(port->GetLineSettings(s));
    EXPECT_EQ(port->last_error(), SystemErrorNumber(std::errc::protocol_error));
    EXPECT_FALSE(port->SetLineSettings(LineSettings{115200, 8, kNoParity, kOneStopBit}));
    EXPECT_EQ(port->last_error(), SystemErrorNumber(std::errc::protocol_error));
    std::uint32_t status = 0;
    EXPECT_TRUE(port->GetModemStatus(status)) << port->last_error();
  }
}

// A stray answer of the wrong width that comes while the settings are asked
// for takes away a setting already answered: the call fails as it does for a
// malformed answer to the question itself, and the port stays usable.
TEST(Rfc2217Client, StrayMalformedAnswerWhileTheSettingsAreAskedForIsAProtocolFailure) {
  struct Case {
    const char* name;
    std::uint8_t asked;    // the question whose answer comes after the stray one
    std::uint8_t command;  // the setting answered before, answered again
    Bytes value;           // of the wrong width
  };
  const Case cases[] = {
      {"baud rate in one byte", comport::kSetDataSize, comport::kSetBaudRate, {8}},
      {"parity without a value", comport::kSetStopSize, comport::kSetParity, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyAccessServer server(
        {.after_stray = c.asked,
         .stray = telnet::ComPortValue(comport::ServerReply(c.command), c.value)});
    auto port = OpenAt(server);
    ASSERT_NE(port, nullptr);
    LineSettings s;
    EXPECT_FALSE(port->GetLineSettings(s));
    EXPECT_EQ(port->last_error(), SystemErrorNumber(std::errc::protocol_error));
    std::uint32_t status = 0;
    EXPECT_TRUE(port->GetModemStatus(status)) << port->last_error();
  }
}

// Noise that nobody reads (result codes of unanswered calls, a babbling line)
// neither hides the modem lines behind it nor grows without bound: the port
// keeps the newest bytes, as many as its receive buffer holds.
TEST(Rfc2217Client, FloodOfUnreadDataHidesNeitherTheRingNorTheCarrier) {
  TinyAccessServer server({.modem_lines = kIdleLines,
                           .answer_on = "ATHA\r",
                           .answer_lines = kIdleLines | comport::kModemStateCarrier});
  auto port = OpenAt(server);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->SetTimeouts(kShortTimeouts));
  Bytes noise(1024 * 1024);
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<std::uint8_t>(i * 7 + i / 509);  // every value, 0xFF too
  server.SendData(noise);
  server.Notify(kIdleLines | comport::kModemStateRing);

  auto wait_for = [&](std::uint32_t bit) {
    std::uint32_t status = 0;
    const auto end = SteadyClock::now() + kPeerWait;
    while ((status & bit) == 0 && SteadyClock::now() < end) {
      if (!port->GetModemStatus(status))
        ADD_FAILURE() << "status read failed: " << port->last_error();
      std::this_thread::sleep_for(1ms);
    }
    return status;
  };
  EXPECT_NE(wait_for(kModemRingOn) & kModemRingOn, 0u) << "the ring stayed behind the noise";
  const Bytes atha = {'A', 'T', 'H', 'A', '\r'};
  std::uint32_t written = 0;
  ASSERT_TRUE(port->Write(atha, written));
  EXPECT_EQ(wait_for(kModemRlsdOn) & kModemRlsdOn, 0u + kModemRlsdOn) << "no carrier after ATHA";

  constexpr std::size_t kKept = 64 * 1024;
  const Bytes kept = ReadExactly(*port, 2 * kKept);
  ASSERT_EQ(kept.size(), kKept);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), noise.end() - kKept))
      << "the bytes kept are not the newest ones";
}

// Bounded waits in real time for what the server thread does.
template <typename Condition>
bool WaitFor(Condition condition) {
  const auto end = SteadyClock::now() + kPeerWait;
  while (!condition() && SteadyClock::now() < end)
    std::this_thread::sleep_for(5ms);
  return condition();
}

// The loss of the connection, as the station sees it: a failing status read.
bool LossSeen(SerialPort& port) {
  std::uint32_t status = 0;
  return WaitFor([&] { return !port.GetModemStatus(status); });
}

// An access server restarted on the same port: status reads fail while it is
// away and until the back-off's next attempt; then the port is connected again
// with the options, the modem-state mask, the line settings and the time-outs
// in force, says so once, and carries data both ways.
TEST(Rfc2217Client, ConnectsAgainOnTheBackOffScheduleWhenTheServerComesBack) {
  FakeClock clock;  // times the attempts; the I/O waits are real
  TinyAccessServer server({.modem_lines = kIdleLines});
  PortOpenResult opened = OpenRfc2217Port(server.address(), clock);
  ASSERT_NE(opened.port, nullptr) << opened.error;
  SerialPort& port = *opened.port;
  ASSERT_TRUE(port.SetLineSettings(LineSettings{115200, 8, kNoParity, kOneStopBit}));
  ASSERT_TRUE(port.SetTimeouts(kShortTimeouts));
  ASSERT_EQ(server.masks(), 1);

  server.GoAway();
  ASSERT_TRUE(WaitFor([&] { return !server.listening(); }));
  ASSERT_TRUE(LossSeen(port));
  EXPECT_TRUE(port.WillReconnect()) << "a failed modem command must not close it";
  std::uint32_t status = 0;
  clock.Advance(1s);  // the first attempt finds nobody listening
  EXPECT_FALSE(port.GetModemStatus(status));
  EXPECT_EQ(port.last_error(), SystemErrorNumber(std::errc::connection_refused));

  server.ComeBack();
  ASSERT_TRUE(WaitFor([&] { return server.listening(); }));
  clock.Advance(1999ms);
  EXPECT_FALSE(port.GetModemStatus(status)) << "attempted before the back-off ran out";
  EXPECT_FALSE(port.TakeReconnected());
  EXPECT_EQ(server.connections(), 1);
  clock.Advance(1ms);
  ASSERT_TRUE(port.GetModemStatus(status)) << port.last_error();
  EXPECT_EQ(status, kModemDsrOn | kModemCtsOn);
  EXPECT_TRUE(port.TakeReconnected());
  EXPECT_FALSE(port.TakeReconnected()) << "said more than once";
  EXPECT_FALSE(port.WillReconnect());
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.masks(), 2) << "modem-state mask not sent again";
  EXPECT_EQ(server.baud(), 115200u) << "line settings not put back";
  PortTimeouts t;
  ASSERT_TRUE(port.GetTimeouts(t));
  EXPECT_EQ(t.read_interval_ms, kShortTimeouts.read_interval_ms);
  EXPECT_EQ(t.read_total_constant_ms, kShortTimeouts.read_total_constant_ms);

  std::uint32_t written = 0;
  ASSERT_TRUE(port.Write(Bytes{'A', 'T', '\r'}, written));
  EXPECT_TRUE(WaitFor([&] { return server.Received() == Bytes{'A', 'T', '\r'}; }));
  server.SendData({'O', 'K'});
  EXPECT_EQ(ReadExactly(port, 2), (Bytes{'O', 'K'}));
}

TEST(Rfc2217Client, PortClosedByTheStationNeverConnectsAgain) {
  FakeClock clock;
  TinyAccessServer server({});
  PortOpenResult opened = OpenRfc2217Port(server.address(), clock);
  ASSERT_NE(opened.port, nullptr) << opened.error;
  server.Drop();
  ASSERT_TRUE(LossSeen(*opened.port));
  opened.port->Close();
  EXPECT_FALSE(opened.port->WillReconnect());
  clock.Advance(1h);
  std::uint32_t status = 0;
  EXPECT_FALSE(opened.port->GetModemStatus(status));
  EXPECT_EQ(opened.port->last_error(), SystemErrorNumber(std::errc::bad_file_descriptor));
  EXPECT_FALSE(opened.port->TakeReconnected());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections(), 1);
}

// A write that runs out of time hands over a whole prefix of the bytes and
// leaves the Telnet stream whole: the server reads exactly that prefix, then
// whatever comes next, even when every byte is a doubled 0xFF.
TEST(Rfc2217Client, TimedOutWriteKeepsTheStreamWhole) {
  TinyAccessServer server({});
  auto port = OpenAt(server);
  ASSERT_NE(port, nullptr);
  server.Pause(true);
  ASSERT_TRUE(port->SetTimeouts(PortTimeouts{0, 0, 0, 0, 300}));
  // One plain byte first: the kernel takes even-sized chunks, so the cut falls
  // between the halves of a doubled 0xFF.
  Bytes data(32 * 1024 * 1024, 0xFF);
  data[0] = 'a';
  std::uint32_t written = 0;
  ASSERT_TRUE(port->Write(data, written));
  ASSERT_GT(written, 1u);
  ASSERT_LT(written, data.size()) << "the server's buffers never filled";
  server.Pause(false);
  ASSERT_TRUE(port->SetTimeouts(kShortTimeouts));
  std::uint32_t tail = 0;
  ASSERT_TRUE(port->Write(Bytes{'E', 'N', 'D'}, tail));
  ASSERT_EQ(tail, 3u);
  Bytes expected(written, 0xFF);
  expected[0] = 'a';
  expected.insert(expected.end(), {'E', 'N', 'D'});
  const auto end = SteadyClock::now() + kPeerWait;
  while (server.Received().size() < expected.size() && SteadyClock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server.Received() == expected)
      << "server got " << server.Received().size() << " bytes, expected " << expected.size();
}

}  // namespace
}  // namespace davrilon
