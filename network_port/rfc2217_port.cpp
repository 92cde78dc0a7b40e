#include "network_port/rfc2217_port.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "network_port/telnet_codec.h"
#include "os/signals.h"
#include "os/system_errors.h"
#include "serial_port/port_base.h"
#include "serial_port/port_timing.h"
#include "sockets/tcp_socket.h"

namespace davrilon {

namespace {

constexpr unsigned kLargestTcpPort = 65535;

bool IsTcpPort(std::string_view text) {
  if (text.empty() || text.size() > 5)
    return false;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 1 &&
         value <= kLargestTcpPort;
}

}  // namespace

bool HasNetworkPortScheme(std::string_view text) {
  if (text.size() < kNetworkPortScheme.size())
    return false;
  for (std::size_t i = 0; i < kNetworkPortScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kNetworkPortScheme[i])
      return false;
  }
  return true;
}

std::optional<NetworkPortAddress> ParseNetworkPortAddress(std::string_view text) {
  if (!HasNetworkPortScheme(text))
    return std::nullopt;
  text.remove_prefix(kNetworkPortScheme.size());
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return std::nullopt;  // bare IPv6: brackets needed
  }
  if (host.empty() || host.find('/') != std::string_view::npos || !IsTcpPort(port))
    return std::nullopt;
  return NetworkPortAddress{std::string(host), std::string(port)};
}

void ReconnectSchedule::Lost(TimePoint now) {
  if (!next_attempt_)
    next_attempt_ = now + wait_;
}

bool ReconnectSchedule::Due(TimePoint now) const {
  return next_attempt_ && now >= *next_attempt_;
}

void ReconnectSchedule::AttemptFailed(TimePoint now) {
  wait_ = std::min(wait_ * 2, kLongestWait);
  next_attempt_ = now + wait_;
}

void ReconnectSchedule::Reconnected() {
  next_attempt_.reset();
  wait_ = kFirstWait;
}

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
using telnet::Bytes;
namespace comport = telnet::comport;

constexpr std::size_t kReceiveChunk = 64 * 1024;
// The line data received and not yet read is held up to this much, like a
// serial port's receive buffer; past it bytes are dropped as an overrun drops
// them. Telnet commands and notifications are taken in whatever piles up.
constexpr std::size_t kReceiveBufferLimit = 64 * 1024;
// One look at the connection takes in at most this much, so that a server that
// never stops sending cannot hold the station; at 115200 baud a line brings
// about 11.5 KB a second, far below it.
constexpr std::size_t kMostTakenInPerLook = 4 * 1024 * 1024;
constexpr std::size_t kComPortCommands = comport::kPurgeData + 1;
constexpr std::uint8_t kAllModemLines = 0xFF;

// The port's settings and the values of SET-PARITY / SET-STOPSIZE.
constexpr std::uint8_t kLargestParity = 4;  // space
constexpr std::uint8_t kSmallestByte = 5;
constexpr std::uint8_t kLargestByte = 8;
constexpr std::uint8_t kOneAndHalfStopBits = 1;
constexpr std::uint8_t kTwoStopBits = 2;

std::uint8_t ParityValue(std::uint8_t parity) {
  return static_cast<std::uint8_t>(parity + 1);
}

std::uint8_t StopSizeValue(std::uint8_t stop_bits) {
  switch (stop_bits) {
    case kOneAndHalfStopBits:
      return comport::kStopOneAndHalf;
    case kTwoStopBits:
      return comport::kStopTwo;
    default:
      return comport::kStopOne;
  }
}

std::optional<std::uint8_t> StopBitsOf(std::uint32_t value) {
  switch (value) {
    case comport::kStopOne:
      return kOneStopBit;
    case comport::kStopTwo:
      return kTwoStopBits;
    case comport::kStopOneAndHalf:
      return kOneAndHalfStopBits;
    default:
      return std::nullopt;
  }
}

// The line data received and not yet read: a byte vector read from the front,
// so that taking bytes in and handing them out costs a copy of each run and no
// work per byte.
//
// When more than kReceiveBufferLimit bytes are waiting, the oldest go. The
// station reads the line only in an exchange, which purges it first and then
// reads in step with the centre; what piles up between calls is stale (result
// codes, noise), and a reader that comes late wants what the line says now,
// not what it said a minute ago.
class ReceiveQueue {
 public:
  std::size_t size() const { return bytes_.size() - head_; }

  void Clear() {
    bytes_.clear();
    head_ = 0;
  }

  void Append(std::span<const std::uint8_t> data) {
    if (data.size() >= kReceiveBufferLimit) {
      Clear();
      data = data.last(kReceiveBufferLimit);
    } else if (size() + data.size() > kReceiveBufferLimit) {
      head_ += size() + data.size() - kReceiveBufferLimit;
    }
    Compact();
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }

  // Moves up to into.size() bytes out; the count moved.
  std::size_t Take(std::span<std::uint8_t> into) {
    const std::size_t n = std::min(size(), into.size());
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(head_), n, into.begin());
    head_ += n;
    if (head_ == bytes_.size())
      Clear();
    return n;
  }

 private:
  // Drops the bytes already read or dropped once they are at least as many as
  // the limit: each byte is moved at most once more, and the vector stays
  // below twice the limit and one receive.
  void Compact() {
    if (head_ < kReceiveBufferLimit)
      return;
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;  // where the unread bytes begin
};

class Rfc2217Port final : public PortBase {
 public:
  Rfc2217Port(TcpSocket socket, std::vector<TcpEndpoint> endpoints, Clock& clock)
      : socket_(std::move(socket)), endpoints_(std::move(endpoints)), clock_(clock) {}
  ~Rfc2217Port() override { Close(); }
  Rfc2217Port(const Rfc2217Port&) = delete;
  Rfc2217Port& operator=(const Rfc2217Port&) = delete;

  // Agrees the options and asks for the modem lines; 0 or the error number.
  std::uint32_t Start() {
    using namespace telnet;
    for (const Bytes& ask :
         {options_.RequestLocal(kOptBinary), options_.RequestRemote(kOptBinary),
          options_.RequestLocal(kOptSuppressGoAhead), options_.RequestRemote(kOptSuppressGoAhead),
          options_.RequestLocal(kOptComPort)})
      outbox_.insert(outbox_.end(), ask.begin(), ask.end());
    const auto end = DeadlineIn(kNegotiationDeadline);
    auto pending = [this] {
      return options_.LocalPending(kOptBinary) || options_.RemotePending(kOptBinary) ||
             options_.LocalPending(kOptSuppressGoAhead) ||
             options_.RemotePending(kOptSuppressGoAhead) || options_.LocalPending(kOptComPort);
    };
    while (pending()) {
      const milliseconds left = TimeLeft(end, SteadyClock::now());
      if (left.count() == 0)
        return SystemErrorNumber(std::errc::timed_out);
      if (!Service(left))
        return broken_;
    }
    if (!options_.LocalEnabled(kOptComPort) || !options_.LocalEnabled(kOptBinary) ||
        !options_.RemoteEnabled(kOptBinary))
      return SystemErrorNumber(std::errc::protocol_error);

    // Every modem line change is to be notified. Servers answer the mask, or
    // notify the lines at once, or both; one that does neither leaves the word
    // at 0 until its first notification.
    const auto seen_mask = replies_[comport::kSetModemStateMask];
    const auto seen_lines = replies_[comport::kNotifyModemState];
    const auto mask_end = DeadlineIn(kAcknowledgeDeadline);
    if (!Send(telnet::ComPortU8(comport::kSetModemStateMask, kAllModemLines), mask_end))
      return last_error();
    while (replies_[comport::kSetModemStateMask] == seen_mask &&
           replies_[comport::kNotifyModemState] == seen_lines) {
      const milliseconds left = TimeLeft(mask_end, SteadyClock::now());
      if (left.count() == 0)
        break;
      if (!Service(left))
        return broken_;
    }
    return 0;
  }

  bool GetLineSettings(LineSettings& settings) override {
    if (!Usable())
      return false;
    struct Query {
      std::uint8_t command;
      Bytes message;
    };
    const Query queries[] = {
        {comport::kSetBaudRate, telnet::ComPortU32(comport::kSetBaudRate, comport::kQueryBaudRate)},
        {comport::kSetDataSize, telnet::ComPortU8(comport::kSetDataSize, comport::kQuery)},
        {comport::kSetParity, telnet::ComPortU8(comport::kSetParity, comport::kQuery)},
        {comport::kSetStopSize, telnet::ComPortU8(comport::kSetStopSize, comport::kQuery)},
    };
    for (const auto& q : queries) {
      if (acknowledged_[q.command])
        continue;
      if (!Request(q.command, q.message))
        return false;
      if (!acknowledged_[q.command])
        return Fail(std::errc::protocol_error);  // an answer without a value of its width
    }
    // A malformed answer that came meanwhile takes away a value answered before.
    for (const auto& q : queries) {
      if (!acknowledged_[q.command])
        return Fail(std::errc::protocol_error);
    }

    const std::uint32_t baud = *acknowledged_[comport::kSetBaudRate];
    const std::uint32_t size = *acknowledged_[comport::kSetDataSize];
    const std::uint32_t parity = *acknowledged_[comport::kSetParity];
    const auto stop = StopBitsOf(*acknowledged_[comport::kSetStopSize]);
    if (size < kSmallestByte || size > kLargestByte || parity < comport::kParityNone ||
        parity > comport::kParitySpace || !stop)
      return Fail(std::errc::protocol_error);
    settings.baud_rate = baud;
    settings.byte_size = static_cast<std::uint8_t>(size);
    settings.parity = static_cast<std::uint8_t>(parity - comport::kParityNone);
    settings.stop_bits = *stop;
    return true;
  }

  bool SetLineSettings(const LineSettings& s) override {
    if (!Usable())
      return false;
    if (s.baud_rate == 0 || s.byte_size < kSmallestByte || s.byte_size > kLargestByte ||
        s.parity > kLargestParity || s.stop_bits > kTwoStopBits)
      return Fail(std::errc::invalid_argument);
    struct Setting {
      std::uint8_t command;
      Bytes message;
      std::uint32_t value;
    };
    const Setting settings[] = {
        {comport::kSetBaudRate, telnet::ComPortU32(comport::kSetBaudRate, s.baud_rate),
         s.baud_rate},
        {comport::kSetDataSize, telnet::ComPortU8(comport::kSetDataSize, s.byte_size), s.byte_size},
        {comport::kSetParity, telnet::ComPortU8(comport::kSetParity, ParityValue(s.parity)),
         ParityValue(s.parity)},
        {comport::kSetStopSize,
         telnet::ComPortU8(comport::kSetStopSize, StopSizeValue(s.stop_bits)),
         StopSizeValue(s.stop_bits)},
    };
    for (const auto& setting : settings) {
      if (!Request(setting.command, setting.message))
        return false;
      if (!acknowledged_[setting.command])
        return Fail(std::errc::protocol_error);  // an answer without a value of its width
      // The server answers with the value now in force: another one is a refusal.
      if (acknowledged_[setting.command] != setting.value)
        return Fail(std::errc::invalid_argument);
    }
    in_force_ = s;
    return true;
  }

  bool GetModemStatus(std::uint32_t& status) override {
    if (!Usable())
      return false;
    TakeInWhatArrived();
    if (broken_ != 0 && schedule_.Due(clock_.Monotonic()))
      Reconnect();
    if (broken_ != 0)
      return Fail(broken_);
    status = modem_lines_ & comport::kModemStateLines;  // the bits sit where MS_*_ON have them
    last_read_lines_ = status;
    return true;
  }

  // The server tells every change of the modem lines as it happens: the wait
  // is one on the connection.
  bool WaitForModemLines(std::uint32_t lines, Clock& clock,
                         std::chrono::seconds duration) override {
    if (!Usable() || broken_ != 0)
      return SerialPort::WaitForModemLines(lines, clock, duration);
    const auto end = SteadyClock::now() + duration;
    TakeInWhatArrived();
    for (;;) {
      const std::uint32_t on = modem_lines_ & comport::kModemStateLines;
      if ((on & lines & ~last_read_lines_) != 0)
        return true;
      if (StopSignalNumber() != kNoStopRequest)
        return false;
      const milliseconds left = TimeLeft(end, SteadyClock::now());
      if (left.count() == 0)
        return false;
      if (!Service(std::min(left, StopRequestLookInterval()))) {
        // The connection went: the rest of the wait on the clock, as a port
        // that cannot tell (it connects again at the next status read).
        clock.Pause(std::chrono::ceil<std::chrono::seconds>(TimeLeft(end, SteadyClock::now())));
        return false;
      }
    }
  }

  bool PurgeReceive() override {
    if (!Usable())
      return false;
    received_.Clear();
    // Bytes that come before the server's answer were received before its
    // purge: the answer drops them as it is taken in.
    return Request(comport::kPurgeData,
                   telnet::ComPortU8(comport::kPurgeData, comport::kPurgeReceive));
  }

  bool Read(std::span<std::uint8_t> into, std::uint32_t& got) override {
    got = 0;
    if (!Usable())
      return false;
    ReadDeadline deadline(timeouts_, into.size(), SteadyClock::now());
    while (true) {
      const std::size_t take = received_.Take(into.subspan(got));
      if (take > 0) {
        got += static_cast<std::uint32_t>(take);
        deadline.BytesCame(SteadyClock::now());
      }
      if (got == into.size())
        return true;
      if (broken_ != 0)
        return got > 0 ? true : Fail(broken_);  // the next read reports it
      const auto left = deadline.Remaining(SteadyClock::now());
      if (left && left->count() == 0)
        return true;
      Service(left);
    }
  }

  bool Write(std::span<const std::uint8_t> bytes, std::uint32_t& written) override {
    written = 0;
    if (!Usable())
      return false;
    if (broken_ != 0)
      return Fail(broken_);
    WriteDeadline deadline(timeouts_, bytes.size(), SteadyClock::now());
    // The data joins the outbox behind whatever the server is still owed, so
    // the Telnet stream keeps its order.
    const Bytes wire = telnet::Escape(bytes);
    const std::size_t ahead = outbox_.size();
    const std::uint64_t sent_before = outbox_sent_;
    outbox_.insert(outbox_.end(), wire.begin(), wire.end());
    auto data_sent = [&] {
      const std::uint64_t s = outbox_sent_ - sent_before;
      return s <= ahead ? std::size_t{0}
                        : static_cast<std::size_t>(std::min<std::uint64_t>(s - ahead, wire.size()));
    };
    while (true) {
      SendOutbox();
      if (data_sent() == wire.size())
        break;
      if (broken_ != 0) {
        written = WholeBytesIn(bytes, data_sent());
        return Fail(broken_);
      }
      const auto left = deadline.Remaining(SteadyClock::now());
      if (left && left->count() == 0)
        break;
      Service(left);
    }
    const std::size_t done = data_sent();
    if (done < wire.size()) {
      // Time is up: take back what has not gone out, except the second half
      // of a doubled 0xFF already half sent, which must follow to keep the
      // stream whole (its byte then counts as written).
      const std::uint64_t s = outbox_sent_ - sent_before;
      const std::size_t ahead_left = s < ahead ? ahead - static_cast<std::size_t>(s) : 0;
      const std::size_t keep = HalfPairAt(wire, done) ? 1 : 0;
      const auto from = outbox_.begin() + static_cast<std::ptrdiff_t>(ahead_left + keep);
      outbox_.erase(from, from + static_cast<std::ptrdiff_t>(wire.size() - done - keep));
      written = WholeBytesIn(bytes, done + keep);
      return true;
    }
    written = static_cast<std::uint32_t>(bytes.size());
    return true;
  }

  bool TakeReconnected() override { return !is_closed() && std::exchange(reconnected_, false); }
  bool WillReconnect() const override { return !is_closed() && broken_ != 0; }

  void Release() override { Disconnect(); }

 private:
  bool Broken(std::uint32_t error) {
    if (broken_ == 0) {
      broken_ = error;
      schedule_.Lost(clock_.Monotonic());
    }
    return false;
  }

  void Disconnect() { socket_.Close(); }

  // The latest end of a wait of `length` from now: within a reconnect, no
  // later than the reconnect's own end.
  SteadyClock::time_point DeadlineIn(milliseconds length) const {
    const auto end = SteadyClock::now() + length;
    return attempt_end_ ? std::min(end, *attempt_end_) : end;
  }

  // One reconnect attempt, all of it by kReconnectDeadline: a new connection,
  // the options and the modem-state mask agreed again, the line settings last
  // set put back. The connection state starts afresh; what was received and
  // not read is gone with the old connection.
  void Reconnect() {
    Disconnect();
    attempt_end_ = SteadyClock::now() + kReconnectDeadline;
    std::uint32_t error = 0;
    socket_ = TcpSocket::Connect(endpoints_, *attempt_end_, error);
    if (socket_.is_open()) {
      broken_ = 0;
      decoder_ = telnet::TelnetDecoder();
      options_ = telnet::OptionNegotiator();
      received_.Clear();
      outbox_.clear();
      outbox_sent_ = 0;
      modem_lines_ = 0;
      replies_ = {};
      acknowledged_ = {};
      error = Start();
      if (error == 0 && in_force_ && !SetLineSettings(*in_force_))
        error = last_error();
    }
    attempt_end_.reset();
    if (error != 0) {
      Disconnect();
      broken_ = error;
      schedule_.AttemptFailed(clock_.Monotonic());
      return;
    }
    schedule_.Reconnected();
    reconnected_ = true;
  }

  // How many of `bytes` the first `length` bytes of their escaped form hold whole.
  static std::uint32_t WholeBytesIn(std::span<const std::uint8_t> bytes, std::size_t length) {
    std::size_t pos = 0;
    std::uint32_t count = 0;
    for (std::uint8_t b : bytes) {
      pos += b == telnet::kIac ? 2 : 1;
      if (pos > length)
        break;
      ++count;
    }
    return count;
  }

  // Whether `pos` in an escaped stream falls between the two halves of a doubled 0xFF.
  static bool HalfPairAt(const Bytes& wire, std::size_t pos) {
    std::size_t run = 0;
    while (run < pos && wire[pos - 1 - run] == telnet::kIac)
      ++run;
    return run % 2 == 1;
  }

  // Waits up to `wait` (nothing: no limit) for the connection, takes in what
  // came and sends what waits in the outbox. False once the connection failed.
  // Every wait of the port on its access server is this one.
  bool Service(std::optional<milliseconds> wait) {
    if (broken_ != 0)
      return false;
    const TcpReady ready = socket_.Wait(!outbox_.empty(), wait);
    if (ready.error != 0)
      return Broken(ready.error);
    if (ready.readable)
      TakeIn();
    if (ready.writable)
      SendOutbox();
    return broken_ == 0;
  }

  // One receive without waiting; the count of bytes that came.
  std::size_t TakeIn() {
    const TcpTransfer t = socket_.Receive(chunk_);
    if (t.peer_closed)
      Broken(SystemErrorNumber(std::errc::connection_reset));  // the server closed the connection
    if (t.error != 0)
      Broken(t.error);
    if (t.count == 0)
      return 0;
    decoder_.Feed(
        std::span(chunk_.data(), t.count),
        [this](std::span<const std::uint8_t> data) { received_.Append(data); },
        [this](const telnet::TelnetCommand& command) { Handle(command); });
    return t.count;
  }

  // Everything that has arrived, without waiting.
  void TakeInWhatArrived() {
    std::size_t taken = 0;
    while (broken_ == 0 && taken < kMostTakenInPerLook) {
      SendOutbox();
      const std::size_t n = TakeIn();
      if (n == 0)
        break;
      taken += n;
    }
  }

  // Hands the socket what it takes now of the outbox.
  void SendOutbox() {
    if (broken_ != 0 || outbox_.empty())
      return;
    const TcpTransfer t = socket_.Send(outbox_);
    outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(t.count));
    outbox_sent_ += t.count;
    if (t.error != 0)
      Broken(t.error);
  }

  void Handle(const telnet::TelnetCommand& command) {
    using namespace telnet;
    if (command.verb == kWill || command.verb == kWont || command.verb == kDo ||
        command.verb == kDont) {
      const Bytes answer = options_.Receive(command.verb, command.option);
      outbox_.insert(outbox_.end(), answer.begin(), answer.end());
      return;
    }
    const auto message = AsComPort(command);
    if (!message || !message->is_server_reply())
      return;
    const std::uint8_t base = message->base_command();
    if (base >= kComPortCommands)
      return;
    ++replies_[base];
    // The baud rate is four bytes, every other value one; an answer of another
    // width leaves no value, which the caller takes as a protocol failure.
    std::optional<std::uint32_t> value = message->U32();
    if (base != comport::kSetBaudRate)
      value = message->U8();
    acknowledged_[base] = value;
    if (base == comport::kNotifyModemState && message->U8())
      modem_lines_ = *message->U8();
    if (base == comport::kPurgeData &&
        (value == comport::kPurgeReceive || value == comport::kPurgeBoth))
      received_.Clear();
  }

  // Queues `message` and sends it by `end`.
  bool Send(const Bytes& message, SteadyClock::time_point end) {
    if (broken_ != 0)
      return Fail(broken_);
    outbox_.insert(outbox_.end(), message.begin(), message.end());
    while (true) {
      SendOutbox();
      if (broken_ != 0)
        return Fail(broken_);
      if (outbox_.empty())
        return true;
      const milliseconds left = TimeLeft(end, SteadyClock::now());
      if (left.count() == 0)
        return Fail(std::errc::timed_out);
      Service(left);
    }
  }

  // Sends a COM-PORT-OPTION command and waits for the server's answer to it.
  bool Request(std::uint8_t command, const Bytes& message) {
    const auto seen = replies_[command];
    const auto end = DeadlineIn(kAcknowledgeDeadline);
    if (!Send(message, end))
      return false;
    while (replies_[command] == seen) {
      const milliseconds left = TimeLeft(end, SteadyClock::now());
      if (left.count() == 0)
        return Fail(std::errc::timed_out);
      if (!Service(left))
        return Fail(broken_);
    }
    return true;
  }

  TcpSocket socket_;  // none between a lost connection and the next attempt
  const std::vector<TcpEndpoint> endpoints_;
  Clock& clock_;  // times the reconnect attempts
  ReconnectSchedule schedule_;
  std::optional<SteadyClock::time_point> attempt_end_;  // while a reconnect runs
  std::optional<LineSettings> in_force_;                // the line settings last set
  bool reconnected_ = false;                            // not yet taken
  std::uint32_t broken_ = 0;  // the error that ended the connection, 0 while it lives
  telnet::TelnetDecoder decoder_;
  telnet::OptionNegotiator options_;
  ReceiveQueue received_;  // data from the line not yet read
  std::vector<std::uint8_t> chunk_ = std::vector<std::uint8_t>(kReceiveChunk);  // one receive
  Bytes outbox_;  // everything still to go to the server, in order: answers, commands, data
  std::uint64_t outbox_sent_ = 0;      // bytes of the outbox sent so far, in all
  std::uint8_t modem_lines_ = 0;       // the last NOTIFY-MODEMSTATE
  std::uint32_t last_read_lines_ = 0;  // the lines GetModemStatus last gave
  std::array<std::uint32_t, kComPortCommands> replies_{};  // answers counted per command
  std::array<std::optional<std::uint32_t>, kComPortCommands> acknowledged_{};  // their values
};

}  // namespace

PortOpenResult OpenRfc2217Port(const NetworkPortAddress& address) {
  return OpenRfc2217Port(address, SystemClock());
}

PortOpenResult OpenRfc2217Port(const NetworkPortAddress& address, Clock& clock) {
  // The addresses are looked up once, when the port is opened: a reconnect
  // during the day must not wait for a name server.
  TcpLookup lookup = LookUpTcp(address.host, address.port);
  if (lookup.endpoints.empty())
    return {nullptr, lookup.error, lookup.reason, ""};
  std::uint32_t error = 0;
  TcpSocket socket =
      TcpSocket::Connect(lookup.endpoints, SteadyClock::now() + kConnectDeadline, error);
  if (!socket.is_open())
    return {nullptr, error};
  auto port = std::make_unique<Rfc2217Port>(std::move(socket), std::move(lookup.endpoints), clock);
  error = port->Start();
  if (error != 0)
    return {nullptr, error};
  return {std::move(port), 0};
}

}  // namespace davrilon
