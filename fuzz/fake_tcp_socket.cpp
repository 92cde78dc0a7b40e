#include "fuzz/fake_tcp_socket.h"

#include <cerrno>
#include <utility>

namespace davrilon {

namespace {

fuzz::FakeTcpPeer* peer = nullptr;
std::intptr_t current = 0;  // the handle of the live connection; each one gets the next

constexpr std::uint32_t kBadHandle = EBADF;
constexpr std::uint32_t kRefused = ECONNREFUSED;
constexpr int kFamily = 2;  // an IPv4 address; never looked at

bool Live(std::intptr_t handle) {
  return peer != nullptr && handle == current;
}

}  // namespace

namespace fuzz {
void SetFakeTcpPeer(FakeTcpPeer* p) {
  peer = p;
  ++current;  // no socket of an earlier peer is live
}
}  // namespace fuzz

TcpLookup LookUpTcp(const std::string&, const std::string&) {
  TcpLookup lookup;
  TcpEndpoint endpoint;
  endpoint.family = kFamily;
  endpoint.length = 16;
  lookup.endpoints.push_back(endpoint);
  return lookup;
}

void TcpSocket::Close() {
  if (handle_ != kNoSocket && Live(handle_))
    peer->Closed();
  handle_ = kNoSocket;
}

TcpSocket TcpSocket::Connect(const std::vector<TcpEndpoint>& endpoints, TimePoint,
                             std::uint32_t& error) {
  error = kRefused;
  if (peer == nullptr || endpoints.empty())
    return TcpSocket();
  ++current;  // ends the connection before
  error = peer->Connect();
  if (error != 0)
    return TcpSocket();
  return TcpSocket(current);
}

TcpReady TcpSocket::Wait(bool writable_too, std::optional<std::chrono::milliseconds>) {
  if (!Live(handle_))
    return {false, false, kBadHandle};
  return peer->Wait(writable_too);
}

TcpTransfer TcpSocket::Receive(std::span<std::uint8_t> into) {
  if (!Live(handle_))
    return {0, false, kBadHandle};
  return peer->Receive(into);
}

TcpTransfer TcpSocket::Send(std::span<const std::uint8_t> bytes) {
  if (!Live(handle_))
    return {0, false, kBadHandle};
  return peer->Send(bytes);
}

}  // namespace davrilon
