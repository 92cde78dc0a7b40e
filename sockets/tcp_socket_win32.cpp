/*
 * Implements TCP name lookup and connected sockets over Winsock. LookUpTcp resolves a host and a
 * numeric port into copied endpoints. Connect tries those endpoints in order on non-blocking
 * sockets until one connects before the deadline. Wait, Receive and Send then work on the stored
 * handle, which is kept as an intptr_t and converted with Sock and Handle. Winsock is started
 * lazily by the lookup and by Connect, and a failed start is reported in place of any socket work.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1  // as the C++ library defines it
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "os/deadline.h"
#include "sockets/tcp_socket.h"

namespace davrilon {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr BOOL kSocketOptionOn = TRUE;
constexpr WORD kWinsockVersion = MAKEWORD(2, 2);
// select() takes at most this much in one call; a longer wait is several.
constexpr milliseconds kLongestSelect{INT_MAX / 1000};

// Winsock is started once, on first use, and stays for the life of the
// process; its error is that of every socket call after it.
int StartWinsock() {
  // A function-local static is initialised exactly once, even with several threads, so a failed
  // WSAStartup is remembered and never retried.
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
  // A nonzero value with FIONBIO turns non-blocking mode on, so connect, recv and send return
  // WSAEWOULDBLOCK instead of waiting.
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

timeval TimevalOf(milliseconds wait) {
  // The cap keeps tv_sec small enough for a long. For example, 2500 ms gives tv_sec 2 and tv_usec
  // 500000.
  const milliseconds capped = std::min(wait, kLongestSelect);
  timeval t{};
  t.tv_sec = static_cast<long>(capped.count() / 1000);
  t.tv_usec = static_cast<long>((capped.count() % 1000) * 1000);
  return t;
}

// One select() on one socket: the count of sets it is in, 0 when the wait
// ran out, SOCKET_ERROR on failure. Nothing for `wait`: no limit.
int SelectOne(SOCKET s, bool read, bool write, bool except, std::optional<milliseconds> wait,
              bool& readable, bool& writable, bool& failed) {
  fd_set reads;
  fd_set writes;
  fd_set excepts;
  FD_ZERO(&reads);
  FD_ZERO(&writes);
  FD_ZERO(&excepts);
  if (read)
    FD_SET(s, &reads);
  if (write)
    FD_SET(s, &writes);
  if (except)
    FD_SET(s, &excepts);
  timeval t{};
  // With no wait the timeval pointer is null, which makes select block until the socket is ready.
  if (wait)
    t = TimevalOf(*wait);
  // The first argument is ignored by Winsock.
  const int r = select(0, read ? &reads : nullptr, write ? &writes : nullptr,
                       except ? &excepts : nullptr, wait ? &t : nullptr);
  // The flags are set only when select reported something ready, so a timeout or an error leaves
  // all three false.
  readable = r > 0 && FD_ISSET(s, &reads) != 0;
  writable = r > 0 && FD_ISSET(s, &writes) != 0;
  failed = r > 0 && FD_ISSET(s, &excepts) != 0;
  return r;
}

}  // namespace

TcpLookup LookUpTcp(const std::string& host, const std::string& port) {
  TcpLookup result;
  if (const int e = StartWinsock(); e != 0) {
    result.error = static_cast<std::uint32_t>(e);
    result.reason = "cannot start Winsock";
    return result;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number string; a service name makes getaddrinfo fail.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Winsock's lookup gives its own error number (WSAHOST_NOT_FOUND, ...).
  const int lookup = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (lookup != 0) {
    result.error = static_cast<std::uint32_t>(lookup);
    result.reason = "cannot resolve host name " + host;
    return result;
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // An address too large for TcpEndpoint is skipped, not truncated.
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
  // When every result was skipped, the error is WSAEHOSTUNREACH and no reason text is set.
  if (result.endpoints.empty())
    result.error = WSAEHOSTUNREACH;
  return result;
}

void TcpSocket::Close() {
  if (handle_ != kNoSocket)
    closesocket(Sock(handle_));
  // Close can be called again, because the handle is reset to kNoSocket.
  handle_ = kNoSocket;
}

TcpSocket TcpSocket::Connect(const std::vector<TcpEndpoint>& endpoints, TimePoint end,
                             std::uint32_t& error) {
  if (const int e = StartWinsock(); e != 0) {
    error = static_cast<std::uint32_t>(e);
    return TcpSocket();
  }
  SOCKET s = INVALID_SOCKET;
  // With an empty endpoint list this is the error returned; otherwise error ends up holding the
  // last endpoint's failure.
  error = WSAEHOSTUNREACH;
  for (auto e = endpoints.begin(); e != endpoints.end() && s == INVALID_SOCKET; ++e) {
    // The handle is created non-inheritable, so a program started later does not keep the
    // connection open.
    s = WSASocketW(e->family, e->type, e->protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      error = LastError();
      continue;
    }
    std::uint32_t result = 0;
    if (!MakeNonBlocking(s)) {
      result = LastError();
    } else if (connect(s, reinterpret_cast<const sockaddr*>(e->address.data()),
                       static_cast<int>(e->length)) != 0) {
      result = LastError();
      // On a non-blocking socket WSAEWOULDBLOCK means the connect is in progress, so it is waited
      // for until the deadline.
      if (result == WSAEWOULDBLOCK) {
        // Winsock tells a failed connect in the exception set, a made one in
        // the write set.
        bool readable = false;
        bool writable = false;
        bool failed = false;
        const int r = SelectOne(s, false, true, true, TimeLeft(end, SteadyClock::now()), readable,
                                writable, failed);
        int so_error = 0;
        int len = sizeof so_error;
        if (r == 0) {
          result = WSAETIMEDOUT;
        } else if (r == SOCKET_ERROR) {
          result = LastError();
        } else if (failed || !writable) {
          result =
              getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) == 0
                  ? static_cast<std::uint32_t>(so_error)
                  : LastError();
          if (result == 0)
            result = WSAECONNREFUSED;
        } else {
          result = 0;
        }
      }
    }
    // A failed endpoint's socket is closed and the loop moves on to the next endpoint.
    if (result != 0) {
      error = result;
      closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  if (s == INVALID_SOCKET)
    return TcpSocket();
  // Both option results are ignored; the connection is returned either way.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&kSocketOptionOn),
             sizeof kSocketOptionOn);
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&kSocketOptionOn),
             sizeof kSocketOptionOn);
  error = 0;
  return TcpSocket(Handle(s));
}

TcpReady TcpSocket::Wait(bool writable_too, std::optional<milliseconds> wait) {
  TcpReady ready;
  bool failed = false;
  const int r = SelectOne(Sock(handle_), true, writable_too, true, wait, ready.readable,
                          ready.writable, failed);
  if (r == SOCKET_ERROR) {
    ready.error = LastError();
    return ready;
  }
  // An error on the connection is for the next receive to tell.
  ready.readable = ready.readable || failed;
  return ready;
}

TcpTransfer TcpSocket::Receive(std::span<std::uint8_t> into) {
  TcpTransfer t;
  // recv takes an int length, so a larger span is read at most INT_MAX bytes at a time.
  const int length = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
  const int n = recv(Sock(handle_), reinterpret_cast<char*>(into.data()), length, 0);
  if (n > 0)
    t.count = static_cast<std::size_t>(n);
  else if (n == 0)
    t.peer_closed = length > 0;
  else if (WSAGetLastError() != WSAEWOULDBLOCK)
    t.error = LastError();
  // A would-block result leaves count, peer_closed and error all unset.
  return t;
}

TcpTransfer TcpSocket::Send(std::span<const std::uint8_t> bytes) {
  // Windows has no SIGPIPE: a send to a peer that went away only fails.
  TcpTransfer t;
  // The loop keeps sending until every byte is out, the socket would block, or an error occurs;
  // count tells how far it got.
  while (t.count < bytes.size()) {
    const int length = static_cast<int>(std::min<std::size_t>(bytes.size() - t.count, INT_MAX));
    const int n =
        send(Sock(handle_), reinterpret_cast<const char*>(bytes.data() + t.count), length, 0);
    if (n > 0) {
      t.count += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK)
      t.error = LastError();
    // A zero return also ends the loop, leaving the error unset.
    break;
  }
  return t;
}

}  // namespace davrilon
