/*
 * Listen first makes sure Winsock is started, then builds a non-inheritable loopback socket and
 * keeps it only when binding, listening and reading back the address all succeed; Accept waits
 * with select, then makes the accepted socket non-inheritable and non-blocking before handing it
 * over.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1  // as the C++ library defines it
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "test_support/tcp_listener.h"

namespace davrilon {

namespace {

constexpr BOOL kSocketOptionOn = TRUE;
constexpr int kListenBacklog = 1;
constexpr WORD kWinsockVersion = MAKEWORD(2, 2);

int StartWinsock() {
  // The function-local static runs WSAStartup once, on first use, and every later call gets the
  // same result code back.
  static const int started = [] {
    WSADATA data{};
    return WSAStartup(kWinsockVersion, &data);
  }();
  return started;
}

std::uint32_t LastError() {
  return static_cast<std::uint32_t>(WSAGetLastError());
}

SOCKET Sock(std::intptr_t handle) {
  return static_cast<SOCKET>(handle);
}

std::intptr_t Handle(SOCKET s) {
  return static_cast<std::intptr_t>(s);
}

bool MakeNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// Whether a connection waits to be accepted within `wait`.
bool Readable(SOCKET s, std::chrono::milliseconds wait) {
  // The wait is cut to INT_MAX / 1000 milliseconds (about 2147 s); a wait of 2500 ms becomes
  // tv_sec 2 and tv_usec 500000.
  const auto capped = std::min<std::chrono::milliseconds::rep>(wait.count(), INT_MAX / 1000);
  fd_set reads;
  FD_ZERO(&reads);
  FD_SET(s, &reads);
  timeval t{};
  t.tv_sec = static_cast<long>(capped / 1000);
  t.tv_usec = static_cast<long>((capped % 1000) * 1000);
  // Winsock ignores select's first argument; 0 is a time-out and SOCKET_ERROR is negative, so both
  // give false.
  return select(0, &reads, nullptr, nullptr, &t) > 0;
}

}  // namespace

bool TcpListener::Listen(std::uint16_t port, int receive_buffer, std::uint32_t& error) {
  Close();
  // WSAStartup returns its error code itself rather than through WSAGetLastError, so that code is
  // what the caller gets.
  if (const int e = StartWinsock(); e != 0) {
    error = static_cast<std::uint32_t>(e);
    return false;
  }
  const SOCKET s =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    error = LastError();
    return false;
  }
  // Set before listen, so that accepted connections start with this buffer size.
  if (receive_buffer > 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
               sizeof receive_buffer);
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&kSocketOptionOn),
             sizeof kSocketOptionOn);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, kListenBacklog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The error is read before closesocket, which could change it.
    error = LastError();
    closesocket(s);
    return false;
  }
  handle_ = Handle(s);
  port_ = ntohs(a.sin_port);
  return true;
}

bool TcpListener::is_open() const {
  return handle_ != kNoListener;
}

TcpSocket TcpListener::Accept(std::chrono::milliseconds wait) {
  if (!Readable(Sock(handle_), wait))
    return TcpSocket();
  const SOCKET conn = accept(Sock(handle_), nullptr, nullptr);
  if (conn == INVALID_SOCKET)
    return TcpSocket();
  // An accepted socket is inheritable whatever the listener was made with:
  // the programs the station starts must not hold its connections open.
  SetHandleInformation(reinterpret_cast<HANDLE>(conn), HANDLE_FLAG_INHERIT, 0);
  // The listener is blocking, so the accepted socket starts blocking; one that cannot be switched
  // is closed rather than handed back.
  if (!MakeNonBlocking(conn)) {
    closesocket(conn);
    return TcpSocket();
  }
  return TcpSocket(Handle(conn));
}

void TcpListener::Close() {
  if (handle_ != kNoListener)
    closesocket(Sock(handle_));
  handle_ = kNoListener;
}

}  // namespace davrilon
