/*
 * Tests the RFC 2217 network serial port client from two sides. One side is a small access server
 * on loopback whose behaviour each test chooses. The other is a real ser2net, which socat bridges
 * to a pseudo-terminal that the test drives as the modem. TinyAccessServer runs its own thread: it
 * accepts one connection at a time, decodes the Telnet stream, answers COM-PORT-OPTION commands
 * and sends what tests queue. Tests read its counters under its mutex. Reconnection tests pass a
 * FakeClock, so the back-off advances only by hand while socket waits stay real. The ser2net tests
 * skip when either program is missing.
 */
#include "platform/rfc2217_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fakes/fake_clock.h"
#include "platform/telnet_codec.h"

// Passed to posix_spawn so the child programs inherit this process's environment.
extern char** environ;

namespace davrilon {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using telnet::Bytes;
namespace comport = telnet::comport;

// Time-outs of a few seconds. They are used where a dropped connection must end a read well before
// a time-out could.
constexpr PortTimeouts kStationTimeouts{3000, 0, 3000, 3000, 3000};
// Shorter time-outs for tests that read what has already arrived or expect reads to end soon. The
// reconnect test also expects GetTimeouts to give them back after the link is restored.
constexpr PortTimeouts kShortTimeouts{500, 0, 2000, 0, 2000};
constexpr auto kPeerWait = 5s;  // how long a test's far end waits for what it expects
// The modem lines of a switched-on modem that waits for calls.
constexpr std::uint8_t kIdleLines = comport::kModemStateDsr | comport::kModemStateCts;

// Every value from 0 to 255 once, so the Telnet escape byte 0xFF is among them.
Bytes AllByteValues() {
  Bytes all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<std::uint8_t>(i));
  return all;
}

// A single Read. With time-outs set it may return fewer bytes than asked, so the buffer is cut to
// what came and callers compare sizes as well as content.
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
  // Stepped every 100 ms from the loss, so each attempt is found at its exact due time.
  for (TimePoint t = lost_at; t <= lost_at + 400s; t += 100ms) {
    if (!schedule.Due(t))
      continue;
    attempts.push_back(duration_cast<milliseconds>(t - lost_at).count());
    schedule.Lost(t);  // the failed attempt loses its connection again: no new start
    schedule.AttemptFailed(t);
  }
  // Each attempt fails, so each wait doubles from the last attempt: 1, 2, 4, 8, 16 and 32 s give
  // attempts at 1, 3, 7, 15, 31 and 63 s. The next wait of 64 s is capped at 60, giving 123 s and
  // then every 60 s up to 363 s.
  EXPECT_EQ(attempts, (std::vector<long long>{1000, 3000, 7000, 15000, 31000, 63000, 123000, 183000,
                                              243000, 303000, 363000}));

  // After a reconnect nothing is due. A fresh loss starts again from a one-second wait, so 999 ms
  // is too early and 1 s is due.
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
    // Line data containing `answer_on` is answered by notifying `answer_lines`,
    // as a modem raises its carrier after "ATHA".
    std::string answer_on{};
    std::uint8_t answer_lines = 0;
  };

  // Listens before the thread starts, so address() is valid as soon as the constructor returns.
  explicit TinyAccessServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    if (!Listen())
      ADD_FAILURE() << "cannot listen: " << errno;
    thread_ = std::thread([this] { Run(); });
  }

  // The thread is joined before the listener closes, so it never uses a closed descriptor.
  ~TinyAccessServer() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0)
      close(listener_);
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

  // While paused, the server stops reading. A client's sends then pile up in the kernel buffers
  // until writes block.
  void Pause(bool paused) { paused_ = paused; }
  // The data is escaped for the Telnet stream and sent by the server thread on its next pass.
  void SendData(const Bytes& data) { Queue(telnet::Escape(data)); }
  void Notify(std::uint8_t lines) {
    Queue(telnet::ComPortU8(comport::ServerReply(comport::kNotifyModemState), lines));
  }

  // Returns a copy taken under the lock, because the server thread appends to the buffer.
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
  // The first call binds port 0 and records the port the kernel chose. Later calls bind port_
  // again, so a server that came back has the same address. SO_REUSEADDR lets that rebind succeed
  // while the old connection's address still lingers.
  bool Listen() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small_buffer = 64 * 1024;  // so that a client's write can fill it
    const int on = 1;
    // Set on the listener before listen(), so accepted connections start with this buffer size.
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(listener_);
      listener_ = -1;
      return false;
    }
    port_ = ntohs(a.sin_port);
    return true;
  }

  void Queue(const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
  }

  void Run() {
    while (!stop_) {
      // GoAway only sets a flag. The listener is closed here, on the server thread that also uses
      // it.
      if (away_ && listener_ >= 0) {
        close(listener_);
        listener_ = -1;
      }
      if (!away_ && listener_ < 0 && !Listen()) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      // Published for tests that wait until the server has really stopped or resumed listening.
      listening_ = listener_ >= 0;
      if (listener_ < 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      pollfd p{listener_, POLLIN, 0};
      // The 10 ms poll keeps the loop checking stop_ and away_ while nobody connects.
      if (poll(&p, 1, 10) <= 0)
        continue;
      const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0)
        continue;
      {
        // Bytes queued for a dropped connection must not reach the next one. The baud rate also
        // starts at 9600 again, so a reconnect test can see whether the client sets it anew.
        std::lock_guard lock(mutex_);
        outgoing_.clear();
        baud_ = kFirstBaud;
      }
      ++connections_;
      Serve(conn);
      close(conn);
      // Cleared only after the connection is closed, so a Drop affects just the connection it
      // found.
      drop_ = false;
    }
  }

  void Serve(int conn) {
    telnet::TelnetDecoder decoder;
    telnet::OptionNegotiator options;
    options.AllowLocal(telnet::kOptBinary);
    options.AllowLocal(telnet::kOptSuppressGoAhead);
    options.AllowRemote(telnet::kOptBinary);
    options.AllowRemote(telnet::kOptSuppressGoAhead);
    // Without this, the client's request for COM-PORT-OPTION is refused and it cannot open the
    // port.
    if (behaviour_.offer_com_port)
      options.AllowRemote(telnet::kOptComPort);
    std::string line_data;  // what the client sent, for `answer_on`
    while (!stop_ && !drop_ && !away_) {
      {
        std::lock_guard lock(mutex_);
        while (!outgoing_.empty()) {
          // Non-blocking, so a full socket leaves the rest queued for the next pass. Only the
          // bytes that went out are erased.
          const ssize_t n =
              send(conn, outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n <= 0)
            break;
          outgoing_.erase(outgoing_.begin(), outgoing_.begin() + n);
        }
      }
      // While paused, no events are asked for. The poll then just waits its 5 ms and nothing is
      // read.
      pollfd p{conn, static_cast<short>(paused_ ? 0 : POLLIN), 0};
      if (poll(&p, 1, 5) <= 0 || paused_)
        continue;
      std::uint8_t buf[4096];
      const ssize_t n = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
      // End of stream or an error ends the connection, and Run closes it.
      if (n <= 0)
        return;
      Bytes answers;
      Bytes data;
      decoder.Feed(
          std::span(buf, static_cast<std::size_t>(n)),
          [&](std::span<const std::uint8_t> d) { data.insert(data.end(), d.begin(), d.end()); },
          [&](const telnet::TelnetCommand& c) {
            // Plain option commands get the negotiator's answer. A COM-PORT-OPTION message gets
            // Answer's reply instead.
            Bytes a = options.Receive(c.verb, c.option);
            if (auto m = telnet::AsComPort(c))
              a = Answer(*m);
            answers.insert(answers.end(), a.begin(), a.end());
          });
      {
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), data.begin(), data.end());
      }
      // Gathered across reads, so an `answer_on` text split over two packets still matches. It is
      // cleared on a match, so each occurrence notifies once.
      if (!behaviour_.answer_on.empty())
        line_data.append(data.begin(), data.end());
      if (!behaviour_.answer_on.empty() &&
          line_data.find(behaviour_.answer_on) != std::string::npos) {
        line_data.clear();
        const Bytes lines = telnet::ComPortU8(comport::ServerReply(comport::kNotifyModemState),
                                              behaviour_.answer_lines);
        answers.insert(answers.end(), lines.begin(), lines.end());
      }
      // Queued rather than sent, so all sending happens in one place at the top of the loop.
      Queue(answers);
    }
  }

  // The server's side of COM-PORT-OPTION: each command answered with +100 and
  // the value in force; a value of 0 asks for it.
  Bytes Answer(const telnet::ComPortMessage& m) {
    const std::uint8_t reply = comport::ServerReply(m.command);
    // Answers the chosen command with the configured bytes, to test malformed replies. Command 0
    // is never misanswered, which lets 0 mean "none".
    if (m.command == behaviour_.misanswered && m.command != 0)
      return telnet::ComPortValue(reply, behaviour_.misanswer);
    switch (m.command) {
      case comport::kSetBaudRate: {
        if (!behaviour_.answer_settings)
          return {};
        std::lock_guard lock(mutex_);
        // A value of 0 only asks, and a non-zero value sets. Requests above 115200 are answered
        // with 115200, so a request for 230400 comes back as 115200.
        if (m.U32().value_or(0) != 0)
          baud_ = std::min(*m.U32(), kFastestBaud);
        return telnet::ComPortU32(reply, baud_);
      }
      case comport::kSetDataSize:
      case comport::kSetParity:
      case comport::kSetStopSize: {
        if (!behaviour_.answer_settings)
          return {};
        // Kept per command number and not reset when a connection starts. Only the baud rate is
        // reset.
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
        // The mask is echoed and then the configured lines are notified. The client therefore
        // learns the modem lines right after it sets its mask, and each mask is counted for the
        // reconnect test.
        Bytes a = telnet::ComPortU8(reply, m.U8().value_or(0));
        const Bytes lines = telnet::ComPortU8(comport::ServerReply(comport::kNotifyModemState),
                                              behaviour_.modem_lines);
        a.insert(a.end(), lines.begin(), lines.end());
        return a;
      }
      // Counted, so tests can see that a purge reached the server.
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
  int listener_ = -1;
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
  // Indexed by command number. It starts at 8 data bits, no parity and one stop bit, the values
  // the settings test expects before anything is set.
  std::uint8_t settings_[comport::kSetStopSize + 1] = {0, 0, 8, comport::kParityNone,
                                                       comport::kStopOne};
};

// Reports a failed open as a test failure and returns null, so callers can stop with ASSERT.
std::unique_ptr<SerialPort> OpenAt(const TinyAccessServer& server) {
  PortOpenResult r = OpenRfc2217Port(server.address());
  EXPECT_NE(r.port, nullptr) << "open failed: " << r.error;
  return std::move(r.port);
}

// The connection is dropped 300 ms into a read that has 3 s time-outs. A failure in under 2.5 s
// shows the read ended on the loss, not on its time-out.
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
  // The loss is reported with ECONNRESET, and the status read and the write that follow fail as
  // well.
  EXPECT_EQ(port->last_error(), static_cast<std::uint32_t>(ECONNRESET));
  EXPECT_LT(took, 2500ms) << "the read waited for its time-out instead of failing";
  std::uint32_t status = 0;
  EXPECT_FALSE(port->GetModemStatus(status));
  std::uint32_t written = 0;
  EXPECT_FALSE(port->Write(Bytes{'A', 'T'}, written));
}

// If a write raised SIGPIPE, the signal's default action would end the whole test process instead
// of failing the write.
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
  EXPECT_TRUE(e == EPIPE || e == ECONNRESET) << e;
}

// The client must wait about kAcknowledgeDeadline for an answer that never comes. It may stop no
// earlier than half a second before it and no later than 3 s after it.
TEST(Rfc2217Client, ServerThatDoesNotAnswerASettingFailsWithTimedOut) {
  TinyAccessServer server({.answer_settings = false});
  auto port = OpenAt(server);
  ASSERT_NE(port, nullptr);
  const auto start = SteadyClock::now();
  EXPECT_FALSE(port->SetLineSettings(LineSettings{115200, 8, 0, 0}));
  EXPECT_EQ(port->last_error(), static_cast<std::uint32_t>(ETIMEDOUT));
  EXPECT_GE(SteadyClock::now() - start, kAcknowledgeDeadline - 500ms);
  EXPECT_LT(SteadyClock::now() - start, kAcknowledgeDeadline + 3s);
}

// The server never agrees to COM-PORT-OPTION, so the open fails as a protocol error.
TEST(Rfc2217Client, ServerWithoutComPortOptionIsRefused) {
  TinyAccessServer server({.offer_com_port = false});
  PortOpenResult r = OpenRfc2217Port(server.address());
  EXPECT_EQ(r.port, nullptr);
  EXPECT_EQ(r.error, static_cast<std::uint32_t>(EPROTO));
}

TEST(Rfc2217Client, NobodyListeningIsRefusedWithItsErrorNumber) {
  std::uint16_t port = 0;
  {
    // A server is made and destroyed only to find a loopback port where nobody listens.
    TinyAccessServer gone({});
    port = static_cast<std::uint16_t>(std::stoi(gone.address().port));
  }
  PortOpenResult r = OpenRfc2217Port({"127.0.0.1", std::to_string(port)});
  EXPECT_EQ(r.port, nullptr);
  EXPECT_EQ(r.error, static_cast<std::uint32_t>(ECONNREFUSED));
}

TEST(Rfc2217Client, ModemStatusFollowsNotificationsWithoutWaiting) {
  constexpr std::uint8_t kCarrierDsrCtsWithDeltas = 0xB0 | comport::kModemStateDeltaCarrier;
  TinyAccessServer server({.modem_lines = kCarrierDsrCtsWithDeltas});
  auto port = OpenAt(server);
  ASSERT_NE(port, nullptr);
  std::uint32_t status = 0;
  // The first status comes from the notification the server sends after the client's mask. Only
  // the steady lines may show, not the change bits.
  ASSERT_TRUE(port->GetModemStatus(status));
  EXPECT_EQ(status, kModemRlsdOn | kModemDsrOn | kModemCtsOn) << "delta bits must not show";

  server.Notify(comport::kModemStateRing | comport::kModemStateDsr);
  const auto end = SteadyClock::now() + kPeerWait;
  auto longest = SteadyClock::duration::zero();
  // Polls until the new lines arrive, timing every read. A read must answer from what has already
  // been received, not wait on the network.
  while (status != (kModemRingOn | kModemDsrOn) && SteadyClock::now() < end) {
    const auto start = SteadyClock::now();
    ASSERT_TRUE(port->GetModemStatus(status));
    longest = std::max(longest, SteadyClock::now() - start);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(status, kModemRingOn | kModemDsrOn);
  EXPECT_LT(longest, 500ms) << "reading the status word waited";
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
  // Exactly one purge command reached the server.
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
  // The defaults come from the server: kFirstBaud, and the settings_ it starts with.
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
  // The server answers 230400 with 115200. A setting answered with another value fails with
  // EINVAL, and the settings stay at the last value answered.
  EXPECT_FALSE(port->SetLineSettings(LineSettings{230400, 8, 0, 0}));
  EXPECT_EQ(port->last_error(), static_cast<std::uint32_t>(EINVAL));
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
    // A new server for each case, because the malformed answer is fixed when a server is built.
    TinyAccessServer server({.misanswered = c.command, .misanswer = c.value});
    auto port = OpenAt(server);
    ASSERT_NE(port, nullptr);
    LineSettings s;
    EXPECT_FALSE(port->GetLineSettings(s));
    EXPECT_EQ(port->last_error(), static_cast<std::uint32_t>(EPROTO));
    EXPECT_FALSE(port->SetLineSettings(LineSettings{115200, 8, kNoParity, kOneStopBit}));
    EXPECT_EQ(port->last_error(), static_cast<std::uint32_t>(EPROTO));
    std::uint32_t status = 0;
    // After both failures the connection still carries other commands.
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
  // 1 MiB of line data, much more than the port keeps, sent ahead of the ring notification.
  Bytes noise(1024 * 1024);
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<std::uint8_t>(i * 7 + i / 509);  // every value, 0xFF too
  server.SendData(noise);
  // Queued after the noise, so the ring arrives behind all of it.
  server.Notify(kIdleLines | comport::kModemStateRing);

  // Polls the status every millisecond for at most kPeerWait and returns the last status read.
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
  // Asks for twice the kept amount. With the short time-outs, the read returns only what the port
  // held: the last 64 KiB of the noise.
  const Bytes kept = ReadExactly(*port, 2 * kKept);
  ASSERT_EQ(kept.size(), kKept);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), noise.end() - kKept))
      << "the bytes kept are not the newest ones";
}

// Bounded waits in real time for what the server thread does.
template <typename Condition>
bool WaitFor(Condition condition) {
  // Returns the condition's final value, so a timed-out wait reports false.
  const auto end = SteadyClock::now() + kPeerWait;
  while (!condition() && SteadyClock::now() < end)
    std::this_thread::sleep_for(5ms);
  return condition();
}

// The loss of the connection, as the station sees it: a failing status read.
bool LossSeen(SerialPort& port) {
  std::uint32_t status = 0;
  // The loss counts as seen once a status read fails.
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
  // One modem-state mask was sent on the first connection.
  ASSERT_EQ(server.masks(), 1);

  server.GoAway();
  ASSERT_TRUE(WaitFor([&] { return !server.listening(); }));
  ASSERT_TRUE(LossSeen(port));
  EXPECT_TRUE(port.WillReconnect()) << "a failed modem command must not close it";
  std::uint32_t status = 0;
  // The first attempt is due one second after the loss. It fails because the server is away.
  clock.Advance(1s);  // the first attempt finds nobody listening
  EXPECT_FALSE(port.GetModemStatus(status));
  EXPECT_EQ(port.last_error(), static_cast<std::uint32_t>(ECONNREFUSED));

  server.ComeBack();
  ASSERT_TRUE(WaitFor([&] { return server.listening(); }));
  // The second wait is 2 s from the failed attempt at 1 s. Having advanced 1 s and then 1999 ms,
  // the clock is still 1 ms short, so no attempt is made and the server saw only one connection.
  clock.Advance(1999ms);
  EXPECT_FALSE(port.GetModemStatus(status)) << "attempted before the back-off ran out";
  EXPECT_FALSE(port.TakeReconnected());
  EXPECT_EQ(server.connections(), 1);
  // The last millisecond makes the attempt due, and the next status read connects.
  clock.Advance(1ms);
  ASSERT_TRUE(port.GetModemStatus(status)) << port.last_error();
  // The idle lines come from the notification that follows the mask sent again on the new
  // connection.
  EXPECT_EQ(status, kModemDsrOn | kModemCtsOn);
  EXPECT_TRUE(port.TakeReconnected());
  EXPECT_FALSE(port.TakeReconnected()) << "said more than once";
  EXPECT_FALSE(port.WillReconnect());
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.masks(), 2) << "modem-state mask not sent again";
  // The server reset its baud rate to 9600 for the new connection, so 115200 means the client set
  // it again.
  EXPECT_EQ(server.baud(), 115200u) << "line settings not put back";
  PortTimeouts t;
  ASSERT_TRUE(port.GetTimeouts(t));
  EXPECT_EQ(t.read_interval_ms, kShortTimeouts.read_interval_ms);
  EXPECT_EQ(t.read_total_constant_ms, kShortTimeouts.read_total_constant_ms);

  std::uint32_t written = 0;
  ASSERT_TRUE(port.Write(Bytes{'A', 'T', '\r'}, written));
  // Only "AT\r" shows, because no line data was sent on the first connection.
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
  // An hour is far past any back-off wait, yet a closed port makes no attempt.
  clock.Advance(1h);
  std::uint32_t status = 0;
  EXPECT_FALSE(opened.port->GetModemStatus(status));
  // Calls on a closed port fail with EBADF, and the server never sees a second connection.
  EXPECT_EQ(opened.port->last_error(), static_cast<std::uint32_t>(EBADF));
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
  // Paused before the write, so the server reads nothing and the socket buffers fill.
  server.Pause(true);
  // Only the last time-out is non-zero, so the write gives up after 300 ms.
  ASSERT_TRUE(port->SetTimeouts(PortTimeouts{0, 0, 0, 0, 300}));
  // One plain byte first: the kernel takes even-sized chunks, so the cut falls
  // between the halves of a doubled 0xFF.
  Bytes data(32 * 1024 * 1024, 0xFF);
  data[0] = 'a';
  std::uint32_t written = 0;
  // A write that runs out of time still succeeds and reports how many bytes it handed over.
  ASSERT_TRUE(port->Write(data, written));
  ASSERT_GT(written, 1u);
  ASSERT_LT(written, data.size()) << "the server's buffers never filled";
  server.Pause(false);
  ASSERT_TRUE(port->SetTimeouts(kShortTimeouts));
  std::uint32_t tail = 0;
  ASSERT_TRUE(port->Write(Bytes{'E', 'N', 'D'}, tail));
  ASSERT_EQ(tail, 3u);
  // The server must see exactly the prefix, then "END". For example, written = 1000 expects 'a',
  // 999 bytes of 0xFF and then E, N, D.
  Bytes expected(written, 0xFF);
  expected[0] = 'a';
  expected.insert(expected.end(), {'E', 'N', 'D'});
  const auto end = SteadyClock::now() + kPeerWait;
  while (server.Received().size() < expected.size() && SteadyClock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server.Received() == expected)
      << "server got " << server.Received().size() << " bytes, expected " << expected.size();
}

// --- Against a real access server: ser2net on one end of a pseudo-terminal
// pair made by socat; the test plays the modem on the other end. ---

std::string FindProgram(const std::string& name) {
  // The sbin directories are appended because these programs are often installed there and may be
  // missing from PATH.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::size_t from = 0;
  while (from <= path.size()) {
    // Takes each colon-separated entry; the last one ends at the end of the string.
    const std::size_t to = std::min(path.find(':', from), path.size());
    const std::string candidate = path.substr(from, to - from) + "/" + name;
    // Empty entries are skipped. The first executable match wins, and an empty result means the
    // program was not found.
    if (to > from && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    from = to + 1;
  }
  return {};
}

class Ser2netLink : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string socat = FindProgram("socat");
    const std::string ser2net = FindProgram("ser2net");
    if (socat.empty() || ser2net.empty())
      GTEST_SKIP() << "ser2net or socat is not installed";
    // A fresh temporary directory for this test's links, configuration and logs.
    char dir_template[] = "/tmp/davrilon-ser2net-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    const std::string a = dir_ + "/A";
    const std::string b = dir_ + "/B";
    // socat makes a pseudo-terminal pair and links its two ends as A and B. ser2net serves A and
    // the test plays the modem on B.
    socat_ = Spawn({socat, "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, "socat.log");
    const auto end = SteadyClock::now() + kPeerWait;
    // The links appear only once socat has started, so the test waits for them.
    while (!(std::filesystem::exists(a) && std::filesystem::exists(b)) && SteadyClock::now() < end)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(a) && std::filesystem::exists(b))
        << "socat made no pty pair";
    device_path_ = a;

    const std::uint16_t tcp_port = FreePort();
    {
      std::ofstream config(dir_ + "/ser2net.yaml");
      // ser2net serves RFC 2217 over Telnet on the chosen loopback port and drives device A at
      // 115200 baud, 8N1.
      config << "connection: &modem\n"
             << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << tcp_port << "\n"
             << "  connector: serialdev," << a << ",115200n81,local\n";
    }
    ser2net_ = Spawn({ser2net, "-n", "-u", "-c", dir_ + "/ser2net.yaml"}, "ser2net.log");

    // Non-blocking, for ModemRead's poll loop.
    modem_ = open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(modem_, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(modem_, &t), 0);
    // Raw mode, so every byte passes through the terminal unchanged.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(modem_, TCSANOW, &t), 0);

    // ser2net takes a moment to listen: the first connection it accepts is ours.
    PortOpenResult r{nullptr, 0};
    // Retries only while the connection is refused, meaning ser2net is not listening yet. Any
    // other failure ends the loop at once.
    while (SteadyClock::now() < end + kPeerWait) {
      r = OpenRfc2217Port({"127.0.0.1", std::to_string(tcp_port)});
      if (r.port || r.error != ECONNREFUSED)
        break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(r.port, nullptr) << "cannot reach ser2net: " << r.error;
    port_ = std::move(r.port);
  }

  void TearDown() override {
    // The port is closed first, so the client leaves before ser2net is terminated.
    port_.reset();
    if (modem_ >= 0)
      close(modem_);
    for (pid_t pid : {ser2net_, socat_}) {
      // Spawn gives -1 on failure and SetUp may skip before spawning, so such pids are passed
      // over.
      if (pid <= 0)
        continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }

  // The child's standard output goes to a log file in the test directory, and standard error is
  // duplicated onto it.
  pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log_path = dir_ + "/" + log;
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be the full path that FindProgram found.
    const int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(r, 0) << "cannot start " << args[0];
    return r == 0 ? pid : -1;
  }

  // Binds port 0, reads the port the kernel chose, and closes the socket so ser2net can bind that
  // port.
  static std::uint16_t FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }

  void ModemWrite(const Bytes& bytes) {
    ASSERT_EQ(write(modem_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  Bytes ModemRead(std::size_t count) {
    Bytes got;
    const auto end = SteadyClock::now() + kPeerWait;
    while (got.size() < count && SteadyClock::now() < end) {
      pollfd p{modem_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0)
        continue;
      std::uint8_t buf[512];
      // Reads at most what is still missing. It returns short if kPeerWait runs out first.
      const ssize_t n = read(modem_, buf, std::min(sizeof buf, count - got.size()));
      if (n > 0)
        got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  std::string dir_;
  std::string device_path_;
  pid_t socat_ = -1;
  pid_t ser2net_ = -1;
  int modem_ = -1;
  std::unique_ptr<SerialPort> port_;
};

TEST_F(Ser2netLink, EveryByteValuePassesUnchangedBothWays) {
  ASSERT_TRUE(port_->SetTimeouts(kShortTimeouts));
  Bytes twice = AllByteValues();
  const Bytes all = AllByteValues();
  // 512 bytes: every value in order and then in reverse, so 0xFF also sits beside other values in
  // both directions.
  twice.insert(twice.end(), all.rbegin(), all.rend());

  std::uint32_t written = 0;
  ASSERT_TRUE(port_->Write(twice, written));
  EXPECT_EQ(written, twice.size());
  EXPECT_EQ(ModemRead(twice.size()), twice);

  ModemWrite(twice);
  EXPECT_EQ(ReadExactly(*port_, twice.size()), twice);
}

TEST_F(Ser2netLink, LineSettingsAreAcknowledgedAndReachTheDevice) {
  LineSettings s;
  ASSERT_TRUE(port_->GetLineSettings(s)) << port_->last_error();
  // The defaults are those in ser2net's configuration: 115200 baud, 8N1.
  EXPECT_EQ(s.baud_rate, 115200u);
  EXPECT_EQ(s.byte_size, 8);
  EXPECT_EQ(s.parity, kNoParity);
  EXPECT_EQ(s.stop_bits, kOneStopBit);

  // A pseudo-terminal holds the speed and the stop bits (its bytes are always 8N).
  ASSERT_TRUE(port_->SetLineSettings(LineSettings{9600, 8, 0, 2})) << port_->last_error();
  ASSERT_TRUE(port_->GetLineSettings(s));
  EXPECT_EQ(s.baud_rate, 9600u);
  EXPECT_EQ(s.stop_bits, 2);
  // Device A is opened directly, to read the termios that ser2net set on it.
  const int device = open(device_path_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(device, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(device, &t), 0);
  close(device);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);

  // The original settings are put back, and the port must still answer a status read.
  ASSERT_TRUE(port_->SetLineSettings(LineSettings{115200, 8, kNoParity, kOneStopBit}));
  std::uint32_t status = 0;
  EXPECT_TRUE(port_->GetModemStatus(status)) << port_->last_error();
}

TEST_F(Ser2netLink, PurgeThrowsAwayWhatCameAndWasNotRead) {
  ASSERT_TRUE(port_->SetTimeouts(kShortTimeouts));
  ModemWrite({'s', 't', 'a', 'l', 'e'});
  // Leaves time for the stale bytes to reach the client before the purge.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(port_->PurgeReceive()) << port_->last_error();
  ModemWrite({'f', 'r', 'e', 's', 'h'});
  const Bytes got = ReadExactly(*port_, 5);
  EXPECT_EQ(std::string(got.begin(), got.end()), "fresh");
}

}  // namespace
}  // namespace davrilon
