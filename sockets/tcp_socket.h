// A TCP connection as the network serial port needs it: looked-up addresses,
// a connect bounded by a deadline, and non-blocking transfers with one wait
// for the socket to become readable (or writable), so that the protocol above
// keeps all of its waiting in one place. Errors are the system's own numbers
// (errno, or Winsock's on Windows), ready for the log.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace davrilon {

// One address of a peer as the name lookup gave it: the system's socket
// address, carried as bytes.
struct TcpEndpoint {
  static constexpr std::size_t kLargestAddress = 128;  // any socket address fits
  int family = 0;
  int type = 0;
  int protocol = 0;
  std::array<std::uint8_t, kLargestAddress> address{};
  std::size_t length = 0;
};

struct TcpLookup {
  std::vector<TcpEndpoint> endpoints;  // empty on failure
  std::uint32_t error = 0;             // on failure
  std::string reason{};                // on failure: what the lookup said
};

// The addresses of `host` (a name or a numeric address) and `port` (decimal).
TcpLookup LookUpTcp(const std::string& host, const std::string& port);

// What one transfer did.
struct TcpTransfer {
  std::size_t count = 0;     // bytes moved
  bool peer_closed = false;  // a receive found the peer's end of the stream
  std::uint32_t error = 0;   // the connection failed: the system's number
};

// What a wait saw. A wait cut short (by a signal) sees nothing.
struct TcpReady {
  bool readable = false;  // data, the end of the stream or an error waits to be received
  bool writable = false;
  std::uint32_t error = 0;  // the wait itself failed
};

class TcpSocket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  TcpSocket() = default;  // no connection
  ~TcpSocket() { Close(); }
  TcpSocket(TcpSocket&& other) noexcept : handle_(std::exchange(other.handle_, kNoSocket)) {}
  TcpSocket& operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, kNoSocket);
    }
    return *this;
  }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Connects to the first of the endpoints that answers by `end`, with no
  // Nagle delay and keep-alive probes on; the socket never blocks. On failure
  // no connection and the error of the last endpoint tried (a refusal, or
  // the system's number for a time-out when `end` came first).
  static TcpSocket Connect(const std::vector<TcpEndpoint>& endpoints, TimePoint end,
                           std::uint32_t& error);

  bool is_open() const { return handle_ != kNoSocket; }

  // Waits until the socket is readable, or writable when `writable_too`, for
  // up to `wait` (nothing: no limit).
  TcpReady Wait(bool writable_too, std::optional<std::chrono::milliseconds> wait);

  // Receives what has arrived, without waiting (a count of 0 when nothing has).
  TcpTransfer Receive(std::span<std::uint8_t> into);

  // Sends what the socket takes now, without waiting; a peer that has gone
  // away fails it with its error number and never raises SIGPIPE.
  TcpTransfer Send(std::span<const std::uint8_t> bytes);

  void Close();

 private:
  // The tests' listener (test_support/tcp_listener.h) hands over the
  // connections it accepts.
  friend class TcpListener;
  static constexpr std::intptr_t kNoSocket = -1;  // also INVALID_SOCKET's value
  explicit TcpSocket(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNoSocket;
};

}  // namespace davrilon
