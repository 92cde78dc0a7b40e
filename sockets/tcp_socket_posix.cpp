/*
 * Implements the TCP socket on POSIX with non-blocking file descriptors kept in the intptr_t
 * handle, -1 meaning no connection. LookUpTcp copies getaddrinfo's answers into fixed-size
 * endpoints; Connect tries them in turn, every attempt bounded by the one shared deadline; Wait
 * polls, and Receive and Send never block, so all waiting happens in Wait. Errors are errno
 * values, or EHOSTUNREACH and ETIMEDOUT where the code picks one.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "os/deadline.h"
#include "sockets/tcp_socket.h"

namespace davrilon {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kSocketOptionOn = 1;

std::uint32_t ErrorNumber(int e) {
  return static_cast<std::uint32_t>(e);
}

int Fd(std::intptr_t handle) {
  return static_cast<int>(handle);
}

bool WouldBlock(int e) {
  return e == EAGAIN || e == EWOULDBLOCK;
}

}  // namespace

TcpLookup LookUpTcp(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be decimal digits; no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int lookup = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  TcpLookup result;
  if (lookup != 0) {
    // The system has no error number for a name that does not resolve.
    result.error = ErrorNumber(lookup == EAI_SYSTEM ? errno : EHOSTUNREACH);
    result.reason = "cannot resolve host name " + host + ": " + gai_strerror(lookup);
    return result;
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // An address too large for the endpoint's buffer is skipped; when all are, the lookup fails
    // with EHOSTUNREACH and an empty reason.
    if (a->ai_addrlen > TcpEndpoint::kLargestAddress)
      continue;
    TcpEndpoint e;
    e.family = a->ai_family;
    e.type = a->ai_socktype;
    e.protocol = a->ai_protocol;
    e.length = a->ai_addrlen;
    std::memcpy(e.address.data(), a->ai_addr, a->ai_addrlen);
    result.endpoints.push_back(e);
  }
  freeaddrinfo(found);
  if (result.endpoints.empty())
    result.error = ErrorNumber(EHOSTUNREACH);
  return result;
}

void TcpSocket::Close() {
  if (handle_ != kNoSocket)
    close(Fd(handle_));
  handle_ = kNoSocket;
}

TcpSocket TcpSocket::Connect(const std::vector<TcpEndpoint>& endpoints, TimePoint end,
                             std::uint32_t& error) {
  int fd = -1;
  // Kept when the list is empty, so that case reports an unreachable host.
  error = ErrorNumber(EHOSTUNREACH);
  for (auto e = endpoints.begin(); e != endpoints.end() && fd < 0; ++e) {
    // Non-blocking from the start, so connect returns EINPROGRESS instead of waiting.
    fd = socket(e->family, e->type | SOCK_NONBLOCK | SOCK_CLOEXEC, e->protocol);
    if (fd < 0) {
      error = ErrorNumber(errno);
      continue;
    }
    int result = connect(fd, reinterpret_cast<const sockaddr*>(e->address.data()),
                         static_cast<socklen_t>(e->length)) == 0
                     ? 0
                     : errno;
    // Later endpoints get only what is left of the deadline; once it has passed, poll returns at
    // once and the attempt ends with ETIMEDOUT.
    if (result == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int r = poll(&p, 1, PollMilliseconds(TimeLeft(end, SteadyClock::now())));
      socklen_t len = sizeof result;
      // poll returns 0 on its time-out; otherwise SO_ERROR holds the connect's outcome, 0 when
      // connected.
      if (r == 0)
        result = ETIMEDOUT;
      else if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &len) != 0)
        result = errno;
    }
    if (result != 0) {
      error = ErrorNumber(result);
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0)
    return TcpSocket();
  // Nagle off, so short protocol writes go out at once; keep-alive probes notice a peer that has
  // silently gone.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &kSocketOptionOn, sizeof kSocketOptionOn);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &kSocketOptionOn, sizeof kSocketOptionOn);
  error = 0;
  return TcpSocket(fd);
}

TcpReady TcpSocket::Wait(bool writable_too, std::optional<std::chrono::milliseconds> wait) {
  pollfd p{Fd(handle_), POLLIN, 0};
  if (writable_too)
    p.events |= POLLOUT;
  const int r = poll(&p, 1, PollMilliseconds(wait));
  TcpReady ready;
  // An interrupted poll returns nothing seen and no error, as the header promises.
  if (r < 0) {
    if (errno != EINTR)
      ready.error = ErrorNumber(errno);
    return ready;
  }
  // POLLNVAL means the descriptor is not open.
  if ((p.revents & POLLNVAL) != 0) {
    ready.error = ErrorNumber(EBADF);
    return ready;
  }
  // A hang-up or an error is for the next receive to tell.
  ready.readable = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  ready.writable = (p.revents & POLLOUT) != 0;
  return ready;
}

TcpTransfer TcpSocket::Receive(std::span<std::uint8_t> into) {
  TcpTransfer t;
  while (true) {
    const ssize_t n = recv(Fd(handle_), into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) {
      t.count = static_cast<std::size_t>(n);
    } else if (n == 0) {
      // recv returns 0 for an empty buffer too, so only a non-empty one can report the end of the
      // stream.
      t.peer_closed = !into.empty();
    } else if (errno == EINTR) {
      // Retried on a signal; would-block leaves a count of 0 with no error.
      continue;
    } else if (!WouldBlock(errno)) {
      t.error = ErrorNumber(errno);
    }
    return t;
  }
}

TcpTransfer TcpSocket::Send(std::span<const std::uint8_t> bytes) {
  TcpTransfer t;
  while (t.count < bytes.size()) {
    const ssize_t n = send(Fd(handle_), bytes.data() + t.count, bytes.size() - t.count,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      t.count += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && !WouldBlock(errno))
      t.error = ErrorNumber(errno);
    // A full socket stops the loop with the count sent so far and no error.
    break;
  }
  return t;
}

}  // namespace davrilon
