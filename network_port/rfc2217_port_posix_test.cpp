// The network port against a real access server: ser2net on one end of a
// pseudo-terminal pair made by socat; the test plays the modem on the other end.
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
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "network_port/rfc2217_port.h"
#include "network_port/telnet_codec.h"

// Declared here so that Spawn can hand the test's own environment, PATH included, to socat and
// ser2net.
extern char** environ;

namespace davrilon {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using telnet::Bytes;

constexpr PortTimeouts kShortTimeouts{500, 0, 2000, 0, 2000};
constexpr auto kPeerWait = 5s;  // how long a test's far end waits for what it expects

// The 256 values 0 to 255 in order; 255 is the Telnet IAC byte, so this shows whether the port
// escapes and unescapes it in both directions.
Bytes AllByteValues() {
  Bytes all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<std::uint8_t>(i));
  return all;
}

// Makes a single Read call and trims the buffer to what arrived, so a short read shows up as a
// mismatch in the caller's comparison. It uses EXPECT rather than ASSERT, so the test still
// reaches that comparison.
Bytes ReadExactly(SerialPort& port, std::size_t count) {
  Bytes in(count);
  std::uint32_t got = 0;
  EXPECT_TRUE(port.Read(in, got)) << port.last_error();
  in.resize(got);
  return in;
}

// Searches each PATH entry, then the sbin directories, and returns the first executable match, or
// an empty string when there is none.
std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::size_t from = 0;
  // Using <= rather than < lets the last entry, which has no colon after it, be checked. An empty
  // entry (to == from, as in "a::b") is skipped by the check below.
  while (from <= path.size()) {
    const std::size_t to = std::min(path.find(':', from), path.size());
    const std::string candidate = path.substr(from, to - from) + "/" + name;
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
    // mkdtemp writes the unique name into dir_template itself.
    char dir_template[] = "/tmp/davrilon-ser2net-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    const std::string a = dir_ + "/A";
    const std::string b = dir_ + "/B";
    // socat makes two linked pseudo-terminals with raw, non-echoing ends at A and B. ser2net
    // drives A, and the test plays the modem on B.
    socat_ = Spawn({socat, "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, "socat.log");
    // The deadline also bounds the connect loop below, which may run until end + kPeerWait.
    const auto end = SteadyClock::now() + kPeerWait;
    while (!(std::filesystem::exists(a) && std::filesystem::exists(b)) && SteadyClock::now() < end)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(a) && std::filesystem::exists(b))
        << "socat made no pty pair";
    device_path_ = a;

    const std::uint16_t tcp_port = FreePort();
    {
      std::ofstream config(dir_ + "/ser2net.yaml");
      // The accepter speaks Telnet with RFC 2217 on loopback at the free port. The connector's
      // 115200n81 is what LineSettingsAreAcknowledgedAndReachTheDevice expects GetLineSettings to
      // report at first.
      config << "connection: &modem\n"
             << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << tcp_port << "\n"
             << "  connector: serialdev," << a << ",115200n81,local\n";
    }
    ser2net_ = Spawn({ser2net, "-n", "-u", "-c", dir_ + "/ser2net.yaml"}, "ser2net.log");

    // Non-blocking, so that a read in ModemRead returns at once rather than waiting.
    modem_ = open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(modem_, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(modem_, &t), 0);
    // Raw mode stops the terminal layer on B from translating or echoing bytes, so the modem sees
    // exactly what the port sent.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(modem_, TCSANOW, &t), 0);

    // ser2net takes a moment to listen: the first connection it accepts is ours.
    PortOpenResult r{nullptr, 0};
    // Only ECONNREFUSED, meaning ser2net is not yet listening, is retried every 50 ms. Success or
    // any other error ends the loop at once.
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
    // The port is closed first, so its connection ends while ser2net is still running.
    port_.reset();
    if (modem_ >= 0)
      close(modem_);
    // A pid of -1 marks a program that failed to start or was never spawned because SetUp returned
    // early.
    for (pid_t pid : {ser2net_, socat_}) {
      if (pid <= 0)
        continue;
      kill(pid, SIGTERM);
      // waitpid reaps the child, so no zombie outlives the test.
      waitpid(pid, nullptr, 0);
    }
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }

  pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log_path = dir_ + "/" + log;
    // The child's stdout goes to a log file in dir_. The dup2 step, run after this open, sends
    // stderr to the same file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(r, 0) << "cannot start " << args[0];
    return r == 0 ? pid : -1;
  }

  // Binding to port 0 lets the kernel pick a free loopback port; its number is read back and the
  // socket is closed, leaving the port for ser2net.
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

  // Polls in 50 ms slices until count bytes have arrived or kPeerWait passes, so a shorter result
  // means a timeout. Each read is capped at what is still missing, so no later bytes are taken.
  Bytes ModemRead(std::size_t count) {
    Bytes got;
    const auto end = SteadyClock::now() + kPeerWait;
    while (got.size() < count && SteadyClock::now() < end) {
      pollfd p{modem_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0)
        continue;
      std::uint8_t buf[512];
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

// The 512 bytes are all values ascending and then descending, sent once from the port to the modem
// and once back.
TEST_F(Ser2netLink, EveryByteValuePassesUnchangedBothWays) {
  ASSERT_TRUE(port_->SetTimeouts(kShortTimeouts));
  Bytes twice = AllByteValues();
  const Bytes all = AllByteValues();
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
  EXPECT_EQ(s.baud_rate, 115200u);
  EXPECT_EQ(s.byte_size, 8);
  EXPECT_EQ(s.parity, kNoParity);
  EXPECT_EQ(s.stop_bits, kOneStopBit);

  // A pseudo-terminal holds the speed and the stop bits (its bytes are always 8N).
  ASSERT_TRUE(port_->SetLineSettings(LineSettings{9600, 8, 0, 2})) << port_->last_error();
  ASSERT_TRUE(port_->GetLineSettings(s));
  EXPECT_EQ(s.baud_rate, 9600u);
  EXPECT_EQ(s.stop_bits, 2);
  const int device = open(device_path_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(device, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(device, &t), 0);
  close(device);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);

  // Puts back the settings from the ser2net configuration. The status read that follows shows the
  // connection still works after the changes.
  ASSERT_TRUE(port_->SetLineSettings(LineSettings{115200, 8, kNoParity, kOneStopBit}));
  std::uint32_t status = 0;
  EXPECT_TRUE(port_->GetModemStatus(status)) << port_->last_error();
}

TEST_F(Ser2netLink, PurgeThrowsAwayWhatCameAndWasNotRead) {
  ASSERT_TRUE(port_->SetTimeouts(kShortTimeouts));
  ModemWrite({'s', 't', 'a', 'l', 'e'});
  // The pause lets the stale bytes pass through ser2net and reach the port before the purge, so
  // the purge must discard bytes already received rather than bytes still on the way.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(port_->PurgeReceive()) << port_->last_error();
  ModemWrite({'f', 'r', 'e', 's', 'h'});
  const Bytes got = ReadExactly(*port_, 5);
  EXPECT_EQ(std::string(got.begin(), got.end()), "fresh");
}

}  // namespace
}  // namespace davrilon
