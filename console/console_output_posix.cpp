/*
 * Writes console bytes so that a reader that stops taking them cannot hold the caller up. The
 * constructor chooses the route: a socket is sent to without waiting, a terminal or pipe gets a
 * non-blocking descriptor of its own (closed by the destructor), and anything else is written as
 * given. Write loops over WriteSome, polling for room until the deadline, and adds what is left
 * unsent to dropped_.
 */
#include "console/console_output_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/deadline.h"

namespace davrilon {

namespace {

// A new open file description on what `fd` leads to, non-blocking: on Linux
// /proc/self/fd opens the same terminal or pipe again.
int ReopenNonBlocking(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int own = open(self.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Without /proc only a terminal can be found again, by name; a pipe then stays on the blocking
  // descriptor.
  if (own < 0 && isatty(fd) != 0) {
    if (const char* name = ttyname(fd))
      own = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  return own;
}

}  // namespace

ConsoleOutput::ConsoleOutput(int fd) : fd_(fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return;
  if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::kSocket;
  } else if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
    const int own = ReopenNonBlocking(fd);
    if (own >= 0) {
      fd_ = own;
      kind_ = Kind::kOwnNonBlocking;
    }
  }
  // Anything else (a regular file, /dev/null) takes a write at once.
}

ConsoleOutput::~ConsoleOutput() {
  if (kind_ == Kind::kOwnNonBlocking)
    close(fd_);
}

long ConsoleOutput::WriteSome(std::string_view bytes) {
  if (kind_ == Kind::kSocket)
    return static_cast<long>(send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
  return static_cast<long>(write(fd_, bytes.data(), bytes.size()));
}

void ConsoleOutput::Write(std::string_view bytes) {
  const auto end = std::chrono::steady_clock::now() + kConsoleWriteDeadline;
  while (!bytes.empty()) {
    const long n = WriteSome(bytes);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    // Any other error ends the write, and the rest counts as dropped.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      break;  // the console reports no failures
    const std::chrono::milliseconds left = TimeLeft(end, std::chrono::steady_clock::now());
    // After one write timed out, a would-block gives up at once: "next" adds 4 to dropped_.
    if (stalled_ || left.count() == 0)
      break;
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, PollMilliseconds(left)) < 0 && errno != EINTR)
      break;
  }
  dropped_ += bytes.size();
  // Cleared only by a write that goes out whole.
  stalled_ = !bytes.empty();
}

}  // namespace davrilon
