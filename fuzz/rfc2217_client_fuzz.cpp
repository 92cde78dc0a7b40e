// The RFC 2217 client (the station's network serial port) against an access
// server that the fuzz input drives, through the TcpSocket seam: the server
// lives in this process (fake_tcp_socket.cpp) and answers every wait of the
// client at once, so a run takes no real time and ends when the input does
// (a server with nothing more to say closes the connection).
//
// The server agrees the Telnet options as a good one does (BINARY and
// SUPPRESS-GO-AHEAD both ways, the client's COM-PORT-OPTION), unless the
// options byte has it refuse some; everything else it says comes from the
// input. The client is then driven through its calls as the station makes
// them, and what it reports is checked against what the server said:
//  - line settings that the client reports set were answered with exactly
//    the values asked for; line settings it reports read are the values the
//    server last answered, and settings a serial port can have;
//  - the modem status word is the four line bits of the server's last
//    notification on the connection;
//  - the data the client reads is the server's line data, in order, with
//    nothing added or changed (the client may drop what a purge or a full
//    buffer drops, or what a lost connection takes with it);
//  - the data the server receives is exactly what the client reports written;
//  - every call on a closed port fails.
//
// Input: one byte of options (bits 0-4: the server refuses to do BINARY, to
// let the client do BINARY, SUPPRESS-GO-AHEAD either way, the COM-PORT-OPTION);
// then the client's calls and the server's turns, taken as they are needed:
//  - a call of the client (one byte chooses): 0 read the line settings,
//    1 set 115200 8N1, 2 set any settings, 3 read the modem status, 4 purge,
//    5 read, 6 write, 7 the clock moves on (reconnects are timed by it),
//    8 take the reconnect mark, 9 close;
//  - a turn of the server (one byte chooses): 0 answer the oldest command
//    with the value asked for (any value for a question), 1 answer it with any
//    bytes, 2 any bytes at all, 3 line data, 4 notify the modem lines,
//    5 close the connection, 6 break it, 7 say nothing;
//  - a connection asked for: refused when the byte is 3 modulo 4.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fake_tcp_socket.h"
#include "fuzz/fuzz_input.h"
#include "network_port/rfc2217_port.h"
#include "network_port/telnet_codec.h"
#include "test_support/fake_clock.h"

namespace davrilon::fuzz {
namespace {

using telnet::Bytes;
namespace comport = telnet::comport;

constexpr std::uint8_t kRefuseLocalBinary = 1;
constexpr std::uint8_t kRefuseRemoteBinary = 2;
constexpr std::uint8_t kRefuseLocalSga = 4;
constexpr std::uint8_t kRefuseRemoteSga = 8;
constexpr std::uint8_t kRefuseComPort = 16;
constexpr int kMostCalls = 64;
constexpr int kMostNegotiations = 64;  // the server answers on one connection
constexpr std::size_t kMostRead = 300;
constexpr std::uint32_t kStationBaud = 115200;
constexpr std::uint32_t kConnectionReset = ECONNRESET;
constexpr std::size_t kComPortCommands = comport::kPurgeData + 1;

std::uint32_t BigEndian(std::span<const std::uint8_t> value) {
  std::uint32_t out = 0;
  for (std::uint8_t b : value)
    out = out << 8 | b;
  return out;
}

// The access server: one connection at a time, driven by the input.
class Server final : public FakeTcpPeer {
 public:
  Server(Input& in, std::uint8_t options) : in_(in), options_byte_(options) {}

  // --- what the client has taken in on the connection, decoded as it went ---
  std::array<std::optional<Bytes>, kComPortCommands> last_reply{};
  std::vector<std::pair<std::uint8_t, Bytes>> replies;  // taken in since the last clear
  std::uint8_t modem_lines = 0;
  std::string data_to_client;  // over every connection
  // --- what the server took from the client ---
  std::string data_from_client;  // over every connection
  bool live() const { return live_; }

  std::uint32_t Connect() override {
    if (in_.Byte() % 4 == 3) {
      Trace("server: connection refused");
      return ECONNREFUSED;
    }
    Trace("server: connected");
    live_ = true;
    end_ = End::kNone;
    to_client_.clear();
    pending_.clear();
    from_client_ = telnet::TelnetDecoder();
    mirror_ = telnet::TelnetDecoder();
    negotiator_ = telnet::OptionNegotiator();
    if (!(options_byte_ & kRefuseLocalBinary))
      negotiator_.AllowLocal(telnet::kOptBinary);
    if (!(options_byte_ & kRefuseRemoteBinary))
      negotiator_.AllowRemote(telnet::kOptBinary);
    if (!(options_byte_ & kRefuseLocalSga))
      negotiator_.AllowLocal(telnet::kOptSuppressGoAhead);
    if (!(options_byte_ & kRefuseRemoteSga))
      negotiator_.AllowRemote(telnet::kOptSuppressGoAhead);
    if (!(options_byte_ & kRefuseComPort))
      negotiator_.AllowRemote(telnet::kOptComPort);
    last_reply = {};
    modem_lines = 0;
    negotiations_ = 0;
    return 0;
  }

  TcpReady Wait(bool writable_too) override {
    Check(live_, "a closed connection is not waited on");
    if (to_client_.empty() && end_ == End::kNone)
      Turn();
    return {!to_client_.empty() || end_ != End::kNone, writable_too, 0};
  }

  TcpTransfer Receive(std::span<std::uint8_t> into) override {
    Check(live_, "a closed connection is not read");
    if (!to_client_.empty()) {
      const std::size_t n = std::min(into.size(), to_client_.size());
      std::copy_n(to_client_.begin(), n, into.begin());
      to_client_.erase(to_client_.begin(), to_client_.begin() + static_cast<std::ptrdiff_t>(n));
      Mirror(std::span<const std::uint8_t>(into.data(), n));
      return {n, false, 0};
    }
    if (end_ == End::kClosed)
      return {0, true, 0};
    if (end_ == End::kBroken)
      return {0, false, kConnectionReset};
    return {0, false, 0};
  }

  TcpTransfer Send(std::span<const std::uint8_t> bytes) override {
    Check(live_, "a closed connection is not written");
    if (end_ == End::kBroken)
      return {0, false, kConnectionReset};
    // A server that has closed its end still takes what comes.
    from_client_.Feed(
        bytes,
        [this](std::span<const std::uint8_t> data) {
          data_from_client.append(data.begin(), data.end());
        },
        [this](const telnet::TelnetCommand& command) { FromClient(command); });
    return {bytes.size(), false, 0};
  }

  void Closed() override { live_ = false; }

 private:
  enum class End { kNone, kClosed, kBroken };

  void Say(const Bytes& bytes) { to_client_.insert(to_client_.end(), bytes.begin(), bytes.end()); }

  void FromClient(const telnet::TelnetCommand& command) {
    using namespace telnet;
    if (command.verb == kWill || command.verb == kWont || command.verb == kDo ||
        command.verb == kDont) {
      // A server whose option state the input has put out of step (its own
      // WILL or WONT sent as raw bytes) and the client can answer each other
      // for ever, each taking the other's answer for a new request; the
      // client bounds what one look takes in, far beyond what a run should
      // spend on it. This server gives up after a while.
      if (++negotiations_ > kMostNegotiations)
        return;
      Say(negotiator_.Receive(command.verb, command.option));
      return;
    }
    if (const std::optional<ComPortMessage> message = AsComPort(command))
      pending_.push_back(*message);
  }

  // What the client takes in, decoded as the client decodes it.
  void Mirror(std::span<const std::uint8_t> bytes) {
    mirror_.Feed(
        bytes,
        [this](std::span<const std::uint8_t> data) {
          data_to_client.append(data.begin(), data.end());
        },
        [this](const telnet::TelnetCommand& command) {
          const std::optional<telnet::ComPortMessage> message = telnet::AsComPort(command);
          if (!message || !message->is_server_reply() ||
              message->base_command() >= kComPortCommands)
            return;
          last_reply[message->base_command()] = message->value;
          replies.emplace_back(message->base_command(), message->value);
          if (message->base_command() == comport::kNotifyModemState && message->U8())
            modem_lines = *message->U8();
        });
  }

  // The server's next move.
  void Turn() {
    if (in_.empty()) {
      end_ = End::kClosed;  // nothing more to say
      return;
    }
    const int move = in_.Byte() % 8;
    Trace("server: move %d, %zu commands pending", move, pending_.size());
    switch (move) {
      case 0:
        AnswerOldest(true);
        break;
      case 1:
        AnswerOldest(false);
        break;
      case 2: {
        const std::string raw = in_.Counted();
        to_client_.insert(to_client_.end(), raw.begin(), raw.end());
        break;
      }
      case 3: {
        const std::string data = in_.Counted();
        Say(telnet::Escape(
            std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
        break;
      }
      case 4:
        Say(telnet::ComPortU8(comport::ServerReply(comport::kNotifyModemState), in_.Byte()));
        break;
      case 5:
        end_ = End::kClosed;
        break;
      case 6:
        end_ = End::kBroken;
        break;
      default:
        break;
    }
  }

  void AnswerOldest(bool as_asked) {
    if (pending_.empty())
      return;
    const telnet::ComPortMessage asked = pending_.front();
    pending_.pop_front();
    const std::uint8_t reply = comport::ServerReply(asked.command);
    if (!as_asked) {
      const std::string value = in_.Counted();
      Say(telnet::ComPortValue(
          reply, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())));
      return;
    }
    Bytes value = asked.value;
    if (std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; })) {
      for (std::uint8_t& b : value)
        b = in_.Byte();  // a question: the value in force
    }
    Say(telnet::ComPortValue(reply, value));
  }

  Input& in_;
  const std::uint8_t options_byte_;
  bool live_ = false;
  End end_ = End::kNone;
  std::deque<std::uint8_t> to_client_;
  std::deque<telnet::ComPortMessage> pending_;
  telnet::TelnetDecoder from_client_;
  telnet::TelnetDecoder mirror_;
  telnet::OptionNegotiator negotiator_;
  int negotiations_ = 0;  // answered on this connection
};

// Whether `part` is `whole` with some bytes left out.
bool IsSubsequence(const std::string& part, const std::string& whole) {
  std::size_t at = 0;
  for (char c : part) {
    at = whole.find(c, at);
    if (at == std::string::npos)
      return false;
    ++at;
  }
  return true;
}

std::uint8_t StopValue(std::uint8_t stop_bits) {
  return stop_bits == 1   ? comport::kStopOneAndHalf
         : stop_bits == 2 ? comport::kStopTwo
                          : comport::kStopOne;
}

// Each of the four settings was answered, during the call, with the value asked for.
void CheckSetSettings(const Server& server, const LineSettings& s) {
  auto answered = [&server](std::uint8_t command, const Bytes& value) {
    return std::find(server.replies.begin(), server.replies.end(),
                     std::pair<std::uint8_t, Bytes>(command, value)) != server.replies.end();
  };
  const Bytes baud{
      static_cast<std::uint8_t>(s.baud_rate >> 24), static_cast<std::uint8_t>(s.baud_rate >> 16),
      static_cast<std::uint8_t>(s.baud_rate >> 8), static_cast<std::uint8_t>(s.baud_rate)};
  Check(answered(comport::kSetBaudRate, baud), "a baud rate set was answered as asked");
  Check(answered(comport::kSetDataSize, {s.byte_size}), "a byte size set was answered as asked");
  Check(answered(comport::kSetParity, {static_cast<std::uint8_t>(s.parity + 1)}),
        "a parity set was answered as asked");
  Check(answered(comport::kSetStopSize, {StopValue(s.stop_bits)}),
        "stop bits set were answered as asked");
}

void CheckReadSettings(const Server& server, const LineSettings& s) {
  const auto& r = server.last_reply;
  Check(s.byte_size >= 5 && s.byte_size <= 8 && s.parity <= 4 && s.stop_bits <= 2,
        "line settings a serial port can have");
  Check(r[comport::kSetBaudRate] && r[comport::kSetBaudRate]->size() == 4 &&
            BigEndian(*r[comport::kSetBaudRate]) == s.baud_rate,
        "the baud rate the server answered");
  Check(r[comport::kSetDataSize] == Bytes{s.byte_size}, "the byte size the server answered");
  Check(r[comport::kSetParity] == Bytes{static_cast<std::uint8_t>(s.parity + 1)},
        "the parity the server answered");
  Check(r[comport::kSetStopSize] == Bytes{StopValue(s.stop_bits)},
        "the stop bits the server answered");
}

void RunOne(Input& in) {
  const std::uint8_t options = in.Byte();
  FakeClock clock;
  Server server(in, options);
  SetFakeTcpPeer(&server);
  PortOpenResult opened = OpenRfc2217Port(NetworkPortAddress{"server", "2217"}, clock);
  if (!opened.port) {
    Check(opened.error != 0, "a port that is not opened says why");
    SetFakeTcpPeer(nullptr);
    return;
  }
  SerialPort& port = *opened.port;
  std::string read_data;
  std::string written_data;
  for (int call = 0; call < kMostCalls && !in.empty(); ++call) {
    const bool closed = port.is_closed();
    server.replies.clear();
    bool result = false;
    const int what = in.Byte() % 10;
    Trace("client: call %d", what);
    switch (what) {
      case 0: {
        LineSettings s;
        result = port.GetLineSettings(s);
        if (result)
          CheckReadSettings(server, s);
        break;
      }
      case 1:
      case 2: {
        LineSettings s{kStationBaud, 8, 0, 0};
        if (in.Byte() % 2 == 0) {
          s.baud_rate = BigEndian(std::span<const std::uint8_t>(
              std::array<std::uint8_t, 4>{in.Byte(), in.Byte(), in.Byte(), in.Byte()}));
          s.byte_size = in.Byte();
          s.parity = in.Byte();
          s.stop_bits = in.Byte();
        }
        result = port.SetLineSettings(s);
        if (result)
          CheckSetSettings(server, s);
        break;
      }
      case 3: {
        std::uint32_t status = 0;
        result = port.GetModemStatus(status);
        if (result)
          Check(status == (server.modem_lines & comport::kModemStateLines),
                "the modem lines last notified");
        break;
      }
      case 4:
        result = port.PurgeReceive();
        break;
      case 5: {
        std::vector<std::uint8_t> into(in.Byte() % kMostRead + 1);
        std::uint32_t got = 0;
        result = port.Read(into, got);
        Check(got <= into.size(), "a read brings no more than asked");
        Check(result || got == 0, "a failed read brings nothing");
        read_data.append(into.begin(), into.begin() + got);
        break;
      }
      case 6: {
        const std::string bytes = in.Counted();
        std::uint32_t written = 0;
        result = port.Write(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), written);
        Check(written <= bytes.size(), "no more written than given");
        Check(!result || written == bytes.size(), "a write without a limit writes everything");
        written_data.append(bytes, 0, written);
        break;
      }
      case 7:
        clock.Advance(std::chrono::milliseconds(in.Byte() * 250));
        break;
      case 8:
        port.TakeReconnected();
        break;
      default:
        port.Close();
        Check(port.is_closed(), "a closed port says so");
        break;
    }
    Trace("client: call %d gave %d (error %u)", what, result ? 1 : 0, port.last_error());
    if (closed)
      Check(!result, "every call on a closed port fails");
  }
  opened.port.reset();
  Check(!server.live(), "the connection is closed with the port");
  Check(IsSubsequence(read_data, server.data_to_client), "the data read is the server's");
  Check(server.data_from_client == written_data, "the server gets what was written");
  SetFakeTcpPeer(nullptr);
}

}  // namespace
}  // namespace davrilon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  davrilon::fuzz::Input in(data, size);
  davrilon::fuzz::RunOne(in);
  return 0;
}
