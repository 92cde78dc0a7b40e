/*
 * Listen builds a loopback socket step by step and keeps it only when every step succeeds; Accept
 * waits with poll before taking one connection, so it does not block past its wait.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "os/deadline.h"
#include "test_support/tcp_listener.h"

namespace davrilon {

namespace {

constexpr int kSocketOptionOn = 1;
constexpr int kListenBacklog = 1;

std::uint32_t ErrorNumber(int e) {
  return static_cast<std::uint32_t>(e);
}

int Fd(std::intptr_t handle) {
  return static_cast<int>(handle);
}

}  // namespace

bool TcpListener::Listen(std::uint16_t port, int receive_buffer, std::uint32_t& error) {
  Close();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = ErrorNumber(errno);
    return false;
  }
  // Set on the listening socket before listen, so that accepted connections start with this buffer
  // size.
  if (receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &kSocketOptionOn, sizeof kSocketOptionOn);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // getsockname reads back the port actually bound, so after Listen(0, ...) port() reports the
  // free port the system chose.
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, kListenBacklog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // errno is taken before close, which could change it.
    error = ErrorNumber(errno);
    close(fd);
    return false;
  }
  handle_ = fd;
  port_ = ntohs(a.sin_port);
  return true;
}

bool TcpListener::is_open() const {
  return handle_ != kNoListener;
}

TcpSocket TcpListener::Accept(std::chrono::milliseconds wait) {
  pollfd p{Fd(handle_), POLLIN, 0};
  // poll gives 0 on a time-out and -1 on an error; both mean no connection.
  if (poll(&p, 1, PollMilliseconds(wait)) <= 0)
    return TcpSocket();
  // The flags make the accepted socket non-blocking and close-on-exec in the same call.
  const int conn = accept4(Fd(handle_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  return conn < 0 ? TcpSocket() : TcpSocket(conn);
}

void TcpListener::Close() {
  if (handle_ != kNoListener)
    close(Fd(handle_));
  handle_ = kNoListener;
}

}  // namespace davrilon
