// Runs two programs that talk over their standard input and output (a file
// transfer's sender and receiver, such as lrzsz's sz and rz) with a paced
// line between them: each byte reaches the other side once it has crossed
// the line, as the simulator paces the station's line. Prints the seconds
// from the start to the end of both, the bytes each way, and the seconds from
// the sender's first byte until the last of its data has crossed (the
// transfer itself, without the programs' start and the waits of their
// closing handshakes; data is what the sender writes in runs of at least
// kDataRun bytes).
// Usage: pace_relay BAUD 'SENDER COMMAND' 'RECEIVER COMMAND'
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "linesim/pacer.h"

namespace {

using davrilon::linesim::LinePacer;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 4096;
constexpr ssize_t kDataRun = 64;
constexpr auto kLongestWait = std::chrono::milliseconds(100);
constexpr auto kPaceTick = std::chrono::microseconds(1000);
// No run of the benchmark takes longer than this.
constexpr auto kGiveUp = std::chrono::minutes(30);
constexpr unsigned long kTimerSlackNanos = 1000;

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input, written here
  int out = -1;  // its standard output, read here
  bool ended = false;
};

Child Start(const char* command) {
  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  fcntl(to_child[1], F_SETFL, O_NONBLOCK);
  fcntl(from_child[0], F_SETFL, O_NONBLOCK);
  return Child{pid, to_child[1], from_child[0]};
}

// One direction of the line: read from `from`, held while crossing, written to `to`.
struct Direction {
  explicit Direction(std::uint32_t baud) : pacer(baud, LinePacer::Stream::kPlain) {}
  LinePacer pacer;
  std::vector<std::uint8_t> held;
  std::vector<std::uint8_t> out;
  std::uint64_t total = 0;
  bool source_open = true;
  std::uint64_t delivered = 0;
  std::uint64_t data_until = 0;  // the total after the last run of data
  std::optional<SteadyClock::time_point> first_in;
  std::optional<SteadyClock::time_point> data_done;

  void Read(int fd) {
    std::array<std::uint8_t, kChunk> buffer;
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      if (!first_in)
        first_in = SteadyClock::now();
      held.insert(held.end(), buffer.begin(), buffer.begin() + got);
      total += static_cast<std::uint64_t>(got);
      if (got >= kDataRun)
        data_until = total;
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      source_open = false;
    }
  }
  void Pace(SteadyClock::time_point now) {
    const std::size_t go = pacer.Release(held, now);
    out.insert(out.end(), held.begin(), held.begin() + static_cast<std::ptrdiff_t>(go));
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(go));
  }
  void Write(int fd) {
    if (out.empty() || fd < 0)
      return;
    const ssize_t sent = write(fd, out.data(), out.size());
    if (sent > 0) {
      out.erase(out.begin(), out.begin() + sent);
      const bool data_pending = delivered < data_until;
      delivered += static_cast<std::uint64_t>(sent);
      if (data_pending && delivered >= data_until)
        data_done = SteadyClock::now();
    } else if (sent < 0 && errno != EAGAIN && errno != EINTR)
      out.clear();  // the reader has gone
  }
  std::optional<SteadyClock::time_point> Deadline() const {
    const auto next = pacer.NextByteDone();
    if (!next)
      return std::nullopt;
    return std::min(*next + kPaceTick, *pacer.AllDone(held));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pace_relay BAUD 'SENDER COMMAND' 'RECEIVER COMMAND'\n");
    return 2;
  }
  const auto baud = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  prctl(PR_SET_TIMERSLACK, kTimerSlackNanos);
  const auto start = SteadyClock::now();
  std::array<Child, 2> children = {Start(argv[2]), Start(argv[3])};
  // Direction 0: the sender's output to the receiver; 1: back.
  std::array<Direction, 2> line = {Direction(baud), Direction(baud)};

  while (!(children[0].ended && children[1].ended)) {
    const auto now = SteadyClock::now();
    if (now - start > kGiveUp) {
      std::fprintf(stderr, "pace_relay: gave up\n");
      return 1;
    }
    for (int d = 0; d < 2; ++d) {
      line[d].Pace(now);
      line[d].Write(children[1 - d].in);
    }
    for (int c = 0; c < 2; ++c) {
      int status = 0;
      if (!children[c].ended && waitpid(children[c].pid, &status, WNOHANG) == children[c].pid) {
        children[c].ended = true;
        close(children[c].in);
        children[c].in = -1;
      }
    }
    std::chrono::nanoseconds wait = kLongestWait;
    for (const Direction& d : line) {
      if (const auto deadline = d.Deadline())
        wait = std::clamp<std::chrono::nanoseconds>(*deadline - now, {}, wait);
    }
    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    for (int c = 0; c < 2; ++c) {
      if (line[c].source_open)
        fds[count++] = {children[c].out, POLLIN, 0};
      if (!line[1 - c].out.empty() && children[c].in >= 0)
        fds[count++] = {children[c].in, POLLOUT, 0};
    }
    const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                           static_cast<long>(wait.count() % 1'000'000'000)};
    ppoll(fds.data(), count, &timeout, nullptr);
    for (nfds_t i = 0; i < count; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        continue;
      for (int c = 0; c < 2; ++c) {
        if (fds[i].fd == children[c].out && (fds[i].events & POLLIN))
          line[c].Read(children[c].out);
      }
    }
  }
  const std::chrono::duration<double> took = SteadyClock::now() - start;
  std::chrono::duration<double> transfer{0};
  if (line[0].first_in && line[0].data_done)
    transfer = *line[0].data_done - *line[0].first_in;
  std::printf("%.6f %llu %llu %.6f\n", took.count(), static_cast<unsigned long long>(line[0].total),
              static_cast<unsigned long long>(line[1].total), transfer.count());
  return 0;
}
