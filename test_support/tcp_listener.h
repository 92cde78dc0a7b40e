// A listening socket on 127.0.0.1, for the small servers that tests play
// (the station itself only connects).
#pragma once

#include <chrono>
#include <cstdint>

#include "sockets/tcp_socket.h"

namespace davrilon {

// A listening socket on 127.0.0.1, for the small servers that tests play.
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener() { Close(); }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on `port` (0: any free one) with address reuse and, when not 0,
  // a receive buffer of `receive_buffer` bytes for the connections it accepts.
  // False, with the error number, when it cannot.
  bool Listen(std::uint16_t port, int receive_buffer, std::uint32_t& error);
  // The port listened on.
  std::uint16_t port() const { return port_; }
  bool is_open() const;

  // A connection that comes within `wait`, non-blocking, or none.
  TcpSocket Accept(std::chrono::milliseconds wait);

  void Close();

 private:
  static constexpr std::intptr_t kNoListener = -1;  // also INVALID_SOCKET's value
  std::intptr_t handle_ = kNoListener;
  std::uint16_t port_ = 0;
};

}  // namespace davrilon
