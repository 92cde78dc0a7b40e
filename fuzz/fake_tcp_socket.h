// A TcpSocket without the network, for the fuzz target of the RFC 2217
// client: fake_tcp_socket.cpp implements sockets/tcp_socket.h by handing
// every call to one far end in the same process, which answers at once, so a
// run never waits for real time. Linked instead of tcp_socket_posix.cpp.
#pragma once

#include <cstdint>
#include <span>

#include "sockets/tcp_socket.h"

namespace davrilon::fuzz {

// The far end of every connection. One connection at a time: a new one ends
// the last; a socket of an ended connection fails its calls.
class FakeTcpPeer {
 public:
  virtual ~FakeTcpPeer() = default;
  // A connection is asked for: 0 when it is made, else the error number.
  virtual std::uint32_t Connect() = 0;
  // The client waits for the connection: the far end's turn to act.
  virtual TcpReady Wait(bool writable_too) = 0;
  virtual TcpTransfer Receive(std::span<std::uint8_t> into) = 0;
  virtual TcpTransfer Send(std::span<const std::uint8_t> bytes) = 0;
  // The client closed its end.
  virtual void Closed() = 0;
};

// The far end for the sockets made from now on (null: every connection is refused).
void SetFakeTcpPeer(FakeTcpPeer* peer);

}  // namespace davrilon::fuzz
