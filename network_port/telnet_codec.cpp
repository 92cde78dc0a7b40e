/*
 * Frames outgoing Telnet bytes, splits incoming ones into data and commands, and tracks option
 * agreement. All the builders go through AppendEscaped, so Subnegotiation and the COM-PORT helpers
 * escape 0xFF in one place. TelnetDecoder::Feed runs a byte-at-a-time state machine whose state
 * survives between calls. It hands data runs to on_data as subspans of the caller's input and
 * commands to on_command. AsComPort and ComPortMessage read the decoder's subnegotiations back as
 * COM-PORT messages, and OptionNegotiator turns each peer verb into at most one answer.
 */
#include "network_port/telnet_codec.h"

#include <algorithm>

namespace davrilon::telnet {

namespace {

// Width of the big-endian value written by ComPortU32 and read back by ComPortMessage::U32.
constexpr std::size_t kBaudRateBytes = 4;

bool IsNegotiationVerb(std::uint8_t byte) {
  return byte == kWill || byte == kWont || byte == kDo || byte == kDont;
}

}  // namespace

// --- Encoding ---

void AppendEscaped(Bytes& out, std::span<const std::uint8_t> data) {
  // Reserves only the unescaped length; each doubled 0xFF may still grow the vector.
  out.reserve(out.size() + data.size());
  for (std::uint8_t b : data) {
    out.push_back(b);
    // The doubling keeps a data 0xFF from being read as IAC, so {0x01, 0xFF} goes out as {0x01,
    // 0xFF, 0xFF}.
    if (b == kIac)
      out.push_back(kIac);
  }
}

Bytes Escape(std::span<const std::uint8_t> data) {
  Bytes out;
  AppendEscaped(out, data);
  return out;
}

Bytes Negotiation(std::uint8_t verb, std::uint8_t option) {
  return {kIac, verb, option};
}

Bytes Command(std::uint8_t command) {
  return {kIac, command};
}

Bytes Subnegotiation(std::uint8_t option, std::span<const std::uint8_t> payload) {
  // Only the payload is escaped, so the closing IAC SE still ends the frame;
  // ComPortU8(kSetModemStateMask, 0xFF) becomes IAC SB 44 11 FF FF IAC SE.
  Bytes out{kIac, kSb, option};
  AppendEscaped(out, payload);
  out.push_back(kIac);
  out.push_back(kSe);
  return out;
}

Bytes ComPortValue(std::uint8_t command, std::span<const std::uint8_t> value) {
  Bytes payload{command};
  payload.insert(payload.end(), value.begin(), value.end());
  return Subnegotiation(kOptComPort, payload);
}

Bytes ComPort(std::uint8_t command) {
  return ComPortValue(command, {});
}

Bytes ComPortU8(std::uint8_t command, std::uint8_t value) {
  const std::uint8_t v[] = {value};
  return ComPortValue(command, v);
}

Bytes ComPortU32(std::uint8_t command, std::uint32_t value) {
  // Big-endian order, so 115200 = 0x0001C200 goes out as 00 01 C2 00.
  const std::uint8_t v[kBaudRateBytes] = {
      static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  return ComPortValue(command, v);
}

// --- Decoding ---

void TelnetDecoder::AfterIac(std::uint8_t byte) {
  // Uses on_command_, which is set only while Feed runs, so this is called only from inside Feed.
  if (IsNegotiationVerb(byte)) {
    verb_ = byte;
    state_ = State::kVerb;
  } else if (byte == kSb) {
    state_ = State::kSbOption;
  } else {
    state_ = State::kData;
    (*on_command_)(TelnetCommand{byte, 0, {}});
  }
}

void TelnetDecoder::Feed(std::span<const std::uint8_t> bytes, const DataHandler& on_data,
                         const CommandHandler& on_command) {
  // AfterIac reaches the handler through this pointer; it is cleared again when the call ends.
  on_command_ = &on_command;
  std::size_t run_start = 0;  // start of the current run of data bytes
  // Hands on [run_start, end) as a view into the caller's input, and skips empty runs.
  auto flush_run = [&](std::size_t end) {
    if (end > run_start)
      on_data(bytes.subspan(run_start, end - run_start));
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t b = bytes[i];
    bool is_data = false;
    switch (state_) {
      case State::kData:
        if (b == kIac) {
          // The run before the IAC goes out first, so data and commands stay in arrival order.
          flush_run(i);
          state_ = State::kAfterIac;
        } else {
          is_data = true;
        }
        break;
      case State::kAfterIac:
        if (b == kIac) {
          run_start = i;  // the second 0xFF is the data byte: a new run starts on it
          is_data = true;
          state_ = State::kData;
        } else {
          AfterIac(b);
        }
        break;
      case State::kVerb:
        // This byte is the option that completes IAC verb option.
        state_ = State::kData;
        on_command(TelnetCommand{verb_, b, {}});
        break;
      case State::kSbOption:
        sb_ = TelnetCommand{kSb, b, {}};
        state_ = State::kInSb;
        break;
      case State::kInSb:
      case State::kInSbIac: {
        // The previous byte inside the subnegotiation was IAC.
        const bool escaped = state_ == State::kInSbIac;
        if (!escaped && b == kIac) {
          state_ = State::kInSbIac;
          break;
        }
        if (escaped && b == kSe) {
          state_ = State::kData;
          // The handler gets a reference to sb_, so the payload is cleared only after it returns.
          on_command(sb_);
          sb_.payload.clear();
          break;
        }
        if (escaped && b != kIac) {
          // IAC and a command inside a subnegotiation: the peer abandoned it.
          ++dropped_;
          sb_.payload.clear();
          // The byte is read as if it had followed IAC in data: IAC SB 44 1 2 IAC WILL 0 yields
          // WILL 0 and one drop.
          AfterIac(b);
          break;
        }
        // An escaped 0xFF also counts as one stored byte; with 512 already stored, the next byte
        // starts the overlong skip.
        if (sb_.payload.size() >= kMaxSubnegotiation) {
          ++dropped_;
          sb_.payload.clear();
          state_ = State::kSbOverlong;
          break;
        }
        sb_.payload.push_back(b);
        state_ = State::kInSb;
        break;
      }
      case State::kSbOverlong:
        // Bytes are discarded until an IAC.
        if (b == kIac)
          state_ = State::kSbOverlongIac;
        break;
      case State::kSbOverlongIac:
        // IAC SE ends the overlong body and hands nothing on; IAC IAC is an escaped byte, so
        // skipping resumes; any other byte starts a command.
        if (b == kSe) {
          state_ = State::kData;
        } else if (b == kIac) {
          state_ = State::kSbOverlong;
        } else {
          AfterIac(b);
        }
        break;
    }
    // A protocol byte is never part of a run, so the next run can start at the following byte at
    // the earliest.
    if (!is_data)
      run_start = i + 1;
  }
  // A run still open at chunk end goes out now, because the next call starts a fresh run at index
  // 0.
  if (state_ == State::kData)
    flush_run(bytes.size());
  on_command_ = nullptr;
}

std::optional<std::uint8_t> ComPortMessage::U8() const {
  if (value.size() != 1)
    return std::nullopt;
  return value[0];
}

std::optional<std::uint32_t> ComPortMessage::U32() const {
  if (value.size() != kBaudRateBytes)
    return std::nullopt;
  return static_cast<std::uint32_t>(value[0]) << 24 | static_cast<std::uint32_t>(value[1]) << 16 |
         static_cast<std::uint32_t>(value[2]) << 8 | static_cast<std::uint32_t>(value[3]);
}

std::optional<ComPortMessage> AsComPort(const TelnetCommand& command) {
  if (command.verb != kSb || command.option != kOptComPort || command.payload.empty())
    return std::nullopt;
  // The first payload byte is the command, and the rest is its value.
  return ComPortMessage{command.payload[0],
                        Bytes(command.payload.begin() + 1, command.payload.end())};
}

// --- Option negotiation ---

Bytes OptionNegotiator::Answer(Side& side, bool enable, std::uint8_t yes_verb, std::uint8_t no_verb,
                               std::uint8_t option) {
  // The answer verbs are DO/DONT for the peer's side and WILL/WONT for this side.
  switch (side.state) {
    case Q::kNo:
      if (!enable)
        return {};
      // A refusal leaves the state at kNo, so a later disable from the peer goes unanswered.
      if (!side.allowed)
        return Negotiation(no_verb, option);
      side.state = Q::kYes;
      return Negotiation(yes_verb, option);
    case Q::kYes:
      // A repeated enable gets no reply, which keeps the two ends from looping.
      if (enable)
        return {};
      side.state = Q::kNo;
      // A disable of an enabled option must be acknowledged.
      return Negotiation(no_verb, option);
    case Q::kWantNo:
      side.state = Q::kNo;  // the peer answered our refusal (an enable here is an error: stay off)
      return {};
    case Q::kWantYes:
      // The peer's reply settles our own request without an answer, and a refusal leaves it off.
      side.state = enable ? Q::kYes : Q::kNo;
      return {};
  }
  return {};
}

Bytes OptionNegotiator::RequestLocal(std::uint8_t option) {
  // The array holds 256 entries, so any option byte indexes it.
  Side& side = local_[option];
  // Requesting also allows the option, so a peer's later enable request for it is accepted.
  side.allowed = true;
  // Nothing is sent when the option is already on or a request is pending.
  if (side.state != Q::kNo)
    return {};
  side.state = Q::kWantYes;
  return Negotiation(kWill, option);
}

Bytes OptionNegotiator::RequestRemote(std::uint8_t option) {
  Side& side = remote_[option];
  side.allowed = true;
  if (side.state != Q::kNo)
    return {};
  side.state = Q::kWantYes;
  return Negotiation(kDo, option);
}

Bytes OptionNegotiator::Receive(std::uint8_t verb, std::uint8_t option) {
  // WILL/WONT are about the peer's side (remote_), DO/DONT about this side (local_); any other
  // verb is ignored.
  switch (verb) {
    case kWill:
      return Answer(remote_[option], true, kDo, kDont, option);
    case kWont:
      return Answer(remote_[option], false, kDo, kDont, option);
    case kDo:
      return Answer(local_[option], true, kWill, kWont, option);
    case kDont:
      return Answer(local_[option], false, kWill, kWont, option);
    default:
      return {};
  }
}

}  // namespace davrilon::telnet
