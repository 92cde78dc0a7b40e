// The Telnet decoder on any byte stream: what it makes of the stream must not
// depend on how the stream arrives. The stream is decoded whole, then again in
// pieces cut where the input says, and both must give the same data and the
// same commands in the same order (runs of data may be handed on in more
// calls; they are joined), and drop the same subnegotiations. A command
// payload never exceeds the decoder's limit, a stream without IAC is all
// data, unchanged, and what the decoder made of a stream, encoded again,
// decodes to the same.
//
// Input: one byte, the number of cuts (0 to 63); two bytes per cut, its place;
// the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "network_port/telnet_codec.h"

namespace davrilon::fuzz {
namespace {

using telnet::TelnetCommand;
using telnet::TelnetDecoder;

constexpr int kMostCuts = 63;

// Data and commands in the order they came, data runs joined.
struct Decoded {
  std::vector<std::variant<std::string, TelnetCommand>> items;
  std::size_t dropped = 0;

  void Data(std::span<const std::uint8_t> bytes) {
    Check(!bytes.empty(), "no empty data run is handed on");
    if (items.empty() || !std::holds_alternative<std::string>(items.back()))
      items.emplace_back(std::string());
    std::get<std::string>(items.back()).append(bytes.begin(), bytes.end());
  }
  void Command(const TelnetCommand& command) {
    Check(command.payload.size() <= TelnetDecoder::kMaxSubnegotiation,
          "a subnegotiation within the limit");
    Check(command.verb == telnet::kSb || command.payload.empty(),
          "only a subnegotiation carries a payload");
    items.emplace_back(command);
  }
};

Decoded Decode(std::span<const std::uint8_t> stream, const std::vector<std::size_t>& cuts) {
  Decoded out;
  TelnetDecoder decoder;
  const TelnetDecoder::DataHandler on_data = [&](std::span<const std::uint8_t> bytes) {
    out.Data(bytes);
  };
  const TelnetDecoder::CommandHandler on_command = [&](const TelnetCommand& command) {
    out.Command(command);
  };
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    decoder.Feed(stream.subspan(from, cut - from), on_data, on_command);
    from = cut;
  }
  decoder.Feed(stream.subspan(from), on_data, on_command);
  out.dropped = decoder.dropped_subnegotiations();
  return out;
}

// The stream that the encoder makes of decoded data and commands.
telnet::Bytes Encode(const Decoded& decoded) {
  telnet::Bytes out;
  auto append = [&out](const telnet::Bytes& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  for (const auto& item : decoded.items) {
    if (const std::string* text = std::get_if<std::string>(&item)) {
      telnet::AppendEscaped(
          out, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
      continue;
    }
    const TelnetCommand& command = std::get<TelnetCommand>(item);
    switch (command.verb) {
      case telnet::kWill:
      case telnet::kWont:
      case telnet::kDo:
      case telnet::kDont:
        append(telnet::Negotiation(command.verb, command.option));
        break;
      case telnet::kSb:
        append(telnet::Subnegotiation(command.option, command.payload));
        break;
      default:
        append(telnet::Command(command.verb));
        break;
    }
  }
  return out;
}

}  // namespace
}  // namespace davrilon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace davrilon;
  using namespace davrilon::fuzz;
  Input in(data, size);
  const int cut_count = in.Choose(0, kMostCuts);
  std::vector<unsigned> places;
  for (int i = 0; i < cut_count; ++i)
    places.push_back(static_cast<unsigned>(in.Byte()) << 8 | in.Byte());
  const std::string rest = in.Rest();
  const std::span<const std::uint8_t> stream(reinterpret_cast<const std::uint8_t*>(rest.data()),
                                             rest.size());
  std::vector<std::size_t> cuts;
  for (unsigned place : places)
    cuts.push_back(stream.empty() ? 0 : place % (stream.size() + 1));
  std::sort(cuts.begin(), cuts.end());  // repeated places give empty pieces

  const Decoded whole = Decode(stream, {});
  const Decoded pieces = Decode(stream, cuts);
  Check(whole.items == pieces.items, "the same data and commands, whatever the pieces");
  Check(whole.dropped == pieces.dropped, "the same subnegotiations dropped");
  const telnet::Bytes encoded = Encode(whole);
  const Decoded again = Decode(encoded, {});
  Check(again.items == whole.items && again.dropped == 0, "decoded, encoded and decoded again");
  if (std::find(stream.begin(), stream.end(), telnet::kIac) == stream.end()) {
    Check(stream.empty() ? whole.items.empty()
                         : whole.items.size() == 1 && std::get<std::string>(whole.items[0]) == rest,
          "a stream without IAC is all data");
  }
  return 0;
}
