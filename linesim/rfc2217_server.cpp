/*
 * Runs one RFC 2217 client session as bytes in and bytes out, with no sockets. FromClient decodes
 * the Telnet stream: data goes to the line's station side, and commands go to option negotiation
 * or the COM-PORT-OPTION handler. Every answer is appended to to_client_. Update then adds the
 * line's output, escaped, to the same buffer and, once the COM-PORT option is agreed, sends
 * modem-state notifications when the lines change. TakeToClient empties the buffer, so a caller
 * alternates feeding, updating and taking; Start queues the server's option requests, so calling
 * it before anything else puts them first.
 */
#include "linesim/rfc2217_server.h"

#include <string>
#include <string_view>

namespace davrilon::linesim {

namespace cp = telnet::comport;

namespace {

// Log text for SET-CONTROL values: only the five named values get words, and any other value is
// logged by its number, e.g. "control 7".
std::string ControlName(std::uint8_t value) {
  switch (value) {
    case cp::kControlDtrOn:
      return "DTR on";
    case cp::kControlDtrOff:
      return "DTR off";
    case cp::kControlRtsOn:
      return "RTS on";
    case cp::kControlRtsOff:
      return "RTS off";
    case cp::kControlFlowNone:
      return "no flow control";
    default:
      return "control " + std::to_string(value);
  }
}

}  // namespace

// Permits BINARY, SGA and COM-PORT in both directions, so the client's requests for these three
// options can be agreed by options_.Receive.
Rfc2217Session::Rfc2217Session(SimLog& log, Line& line) : log_(log), line_(line) {
  options_.AllowLocal(telnet::kOptBinary);
  options_.AllowRemote(telnet::kOptBinary);
  options_.AllowLocal(telnet::kOptSuppressGoAhead);
  options_.AllowRemote(telnet::kOptSuppressGoAhead);
  options_.AllowLocal(telnet::kOptComPort);
  options_.AllowRemote(telnet::kOptComPort);
}

// BINARY and SGA are requested both ways, but COM-PORT only as DO, asking the client to enable it;
// com_port_agreed accepts either direction.
void Rfc2217Session::Start() {
  auto append = [&](const telnet::Bytes& bytes) {
    to_client_.insert(to_client_.end(), bytes.begin(), bytes.end());
  };
  append(options_.RequestLocal(telnet::kOptBinary));
  append(options_.RequestRemote(telnet::kOptBinary));
  append(options_.RequestLocal(telnet::kOptSuppressGoAhead));
  append(options_.RequestRemote(telnet::kOptSuppressGoAhead));
  append(options_.RequestRemote(telnet::kOptComPort));
}

// Becomes true, for example, once the client answers the DO with WILL; until then Update sends no
// modem-state notifications.
bool Rfc2217Session::com_port_agreed() const {
  return options_.RemoteEnabled(telnet::kOptComPort) || options_.LocalEnabled(telnet::kOptComPort);
}

// Commands are handled in the order they were decoded, between the data runs. The Update at the
// end queues whatever output the input caused, such as a modem echo, within the same call.
void Rfc2217Session::FromClient(std::span<const std::uint8_t> bytes) {
  decoder_.Feed(
      bytes,
      [&](std::span<const std::uint8_t> data) {
        line_.FromStation(
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      },
      [&](const telnet::TelnetCommand& command) { Command(command); });
  Update();
}

void Rfc2217Session::Command(const telnet::TelnetCommand& command) {
  switch (command.verb) {
    case telnet::kWill:
    case telnet::kWont:
    case telnet::kDo:
    case telnet::kDont: {
      // The negotiator's answer bytes are queued as they are.
      telnet::Bytes answer = options_.Receive(command.verb, command.option);
      to_client_.insert(to_client_.end(), answer.begin(), answer.end());
      return;
    }
    case telnet::kSb:
      // Only subnegotiations that parse as COM-PORT-OPTION messages are handled; any other is
      // logged and dropped.
      if (auto message = telnet::AsComPort(command)) {
        ComPort(*message);
      } else {
        log_.Line("server: subnegotiation of option " + std::to_string(command.option) +
                  " ignored");
      }
      return;
    default:
      return;  // NOP, BREAK and the like mean nothing to this line
  }
}

void Rfc2217Session::ReplyU8(std::uint8_t command, std::uint8_t value) {
  telnet::Bytes reply = telnet::ComPortU8(cp::ServerReply(command), value);
  to_client_.insert(to_client_.end(), reply.begin(), reply.end());
}

void Rfc2217Session::ComPort(const telnet::ComPortMessage& message) {
  // Messages carrying server-reply command codes are ignored, so nothing is answered twice or
  // echoed back.
  if (message.is_server_reply())
    return;
  // A message without a one-byte value counts as a query, so the single-byte setters just report
  // their current setting.
  std::uint8_t value = message.U8().value_or(cp::kQuery);
  switch (message.command) {
    case cp::kSignature: {
      std::string_view text = kSignature;
      telnet::Bytes reply = telnet::ComPortValue(
          cp::ServerReply(cp::kSignature),
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      to_client_.insert(to_client_.end(), reply.begin(), reply.end());
      return;
    }
    case cp::kSetBaudRate: {
      // The rate is a four-byte value. A missing value or the query value leaves baud_rate_
      // unchanged, and the reply carries the rate in force, 9600 until one is set.
      std::uint32_t rate = message.U32().value_or(cp::kQueryBaudRate);
      if (rate != cp::kQueryBaudRate) {
        baud_rate_ = rate;
        log_.Line("server: baud rate " + std::to_string(rate));
      }
      telnet::Bytes reply = telnet::ComPortU32(cp::ServerReply(cp::kSetBaudRate), baud_rate_);
      to_client_.insert(to_client_.end(), reply.begin(), reply.end());
      return;
    }
    // Data size, parity and stop size follow one pattern: a non-query value is stored, and the
    // reply always carries what is now in force, whether it was just set or only queried.
    case cp::kSetDataSize:
      if (value != cp::kQuery)
        data_size_ = value;
      log_.Line("server: data size " + std::to_string(data_size_));
      ReplyU8(message.command, data_size_);
      return;
    case cp::kSetParity:
      if (value != cp::kQuery)
        parity_ = value;
      log_.Line("server: parity " + std::to_string(parity_));
      ReplyU8(message.command, parity_);
      return;
    case cp::kSetStopSize:
      if (value != cp::kQuery)
        stop_size_ = value;
      log_.Line("server: stop size " + std::to_string(stop_size_));
      ReplyU8(message.command, stop_size_);
      return;
    case cp::kSetControl: {
      std::uint8_t* setting = nullptr;
      // SET-CONTROL values are sorted by range: up to hardware flow or from DCD flow up is
      // outbound flow, then break, DTR and RTS, and the rest is inbound flow.
      if (value <= cp::kControlFlowHardware || value >= cp::kControlFlowDcd)
        setting = &flow_;
      else if (value <= cp::kControlBreakOff)
        setting = &break_;
      else if (value <= cp::kControlDtrOff)
        setting = &dtr_;
      else if (value <= cp::kControlRtsOff)
        setting = &rts_;
      else
        setting = &inbound_flow_;
      bool query = value == cp::kControlQueryFlow || value == cp::kControlQueryBreak ||
                   value == cp::kControlQueryDtr || value == cp::kControlQueryRts ||
                   value == cp::kControlQueryInboundFlow;
      // A query value is not stored; the reply carries whichever setting its range selected.
      if (!query) {
        *setting = value;
        log_.Line("server: " + ControlName(value));
      }
      ReplyU8(message.command, *setting);
      return;
    }
    case cp::kNotifyModemState:
      // A poll: the lines as they are now.
      lines_ = static_cast<std::uint8_t>(line_.Status() & cp::kModemStateLines);
      // Refreshing lines_ and setting notified_ makes Update compare later changes against what
      // this reply reported.
      notified_ = true;
      ReplyU8(cp::kNotifyModemState, static_cast<std::uint8_t>(lines_ & modem_state_mask_));
      return;
    case cp::kNotifyLineState:
      // No line state is tracked, so a line-state poll always gets 0.
      ReplyU8(cp::kNotifyLineState, 0);
      return;
    case cp::kFlowControlSuspend:
      // Suspension only stops Update from taking output from the line; modem-state notifications
      // still go out.
      suspended_ = true;
      return;
    case cp::kFlowControlResume:
      suspended_ = false;
      return;
    case cp::kSetLineStateMask:
      // The line-state mask is stored and echoed, but nothing in this file reads it otherwise.
      line_state_mask_ = value;
      ReplyU8(message.command, line_state_mask_);
      return;
    case cp::kSetModemStateMask:
      modem_state_mask_ = value;
      log_.Line("server: modem state mask " + std::to_string(value));
      ReplyU8(message.command, modem_state_mask_);
      // The client learns the lines under its new mask at once.
      lines_ = static_cast<std::uint8_t>(line_.Status() & cp::kModemStateLines);
      notified_ = true;
      // Sent with no deltas: the new mask applied to the current lines, e.g. 0 when only carrier
      // is unmasked and carrier is down.
      NotifyModemState(lines_, 0);
      return;
    case cp::kPurgeData:
      // Only a receive or both purge touches the line; a transmit-only purge is acknowledged with
      // its value and nothing else.
      if (value == cp::kPurgeReceive || value == cp::kPurgeBoth) {
        line_.PurgeToStation();
        line_.StationPurged();
        log_.Line("server: purge: data queued for the station dropped");
      }
      ReplyU8(message.command, value);
      return;
    default:
      log_.Line("server: unknown COM-PORT-OPTION command " + std::to_string(message.command));
      return;
  }
}

void Rfc2217Session::NotifyModemState(std::uint8_t lines, std::uint8_t deltas) {
  // Both the lines and the delta bits pass through the mask, so the delta of a masked-out line is
  // hidden too.
  auto value = static_cast<std::uint8_t>((lines | deltas) & modem_state_mask_);
  ReplyU8(cp::kNotifyModemState, value);
}

void Rfc2217Session::Update() {
  if (!suspended_) {
    std::string data = line_.TakeToStation();
    if (!data.empty()) {
      // Each 0xFF data byte is doubled so the client's decoder reads it as data, not as a command.
      telnet::AppendEscaped(
          to_client_, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    }
  }
  if (!com_port_agreed())
    return;
  auto lines = static_cast<std::uint8_t>(line_.Status() & cp::kModemStateLines);
  // The first call after agreement reports the current lines without deltas, as a baseline.
  if (!notified_) {
    notified_ = true;
    lines_ = lines;
    NotifyModemState(lines, 0);
    return;
  }
  auto changed = static_cast<std::uint8_t>(lines ^ lines_);
  if (changed == 0)
    return;
  std::uint8_t deltas = 0;
  if (changed & cp::kModemStateCts)
    deltas |= cp::kModemStateDeltaCts;
  if (changed & cp::kModemStateDsr)
    deltas |= cp::kModemStateDeltaDsr;
  if (changed & cp::kModemStateCarrier)
    deltas |= cp::kModemStateDeltaCarrier;
  // Ring gets a trailing-edge delta only when it goes off; a ring turning on is reported by its
  // line bit alone.
  if ((changed & cp::kModemStateRing) && !(lines & cp::kModemStateRing))
    deltas |= cp::kModemStateTrailingRing;
  // lines_ follows the lines even when the mask hides the change, so a masked change is never
  // reported later.
  lines_ = lines;
  if ((changed & modem_state_mask_) != 0)
    NotifyModemState(lines, deltas);
}

// The swap hands over the buffer and leaves to_client_ empty for the next round.
telnet::Bytes Rfc2217Session::TakeToClient() {
  telnet::Bytes out;
  out.swap(to_client_);
  return out;
}

}  // namespace davrilon::linesim
