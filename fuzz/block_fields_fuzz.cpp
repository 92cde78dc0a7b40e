// The block format and the fields the centre sends, on any bytes, each
// against the rules written out here a second way. The first byte of the
// input chooses the part:
//  0  VerifyBlock on any bytes (the rest of the input) and any expected
//     number (4 bytes): accepted exactly when the number, its complement and
//     the sum over the data of the size the header byte calls for are right
//     and that many bytes are there; fewer than 3 bytes is a broken call.
//  1  CopyField at any position and count (4 bytes each) of any source.
//  2  MakeInfName, CutAtBlank, AsText and PadToWidth of any text.
//  3  The download header block and the request block, each with any 128
//     data bytes, through the exchange's own phases (OpenAndDownload, then
//     ReadRequest) on the scripted port in virtual time, with a centre that
//     sends nothing more: the sizes, the packet counts, the file name, the
//     upload name, its INF name and the parameter text must be what the
//     block's fields say, and a download that is not completed leaves the
//     store as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/block.h"
#include "exchange/exchange_state.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_station.h"
#include "store_files/store_names.h"

namespace davrilon::fuzz {
namespace {

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::int32_t Int32(Input& in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value = value << 8 | in.Byte();
  return static_cast<std::int32_t>(value);
}

// --- 0: VerifyBlock ---

void VerifyAnyBlock(Input& in) {
  const std::int32_t expected = Int32(in);
  const std::string block = in.Rest();
  EventLog log;  // not opened: its lines go nowhere
  if (block.size() < kDataOffset) {
    bool thrown = false;
    try {
      VerifyBlock(log, expected, AsBytes(block));
    } catch (const std::out_of_range&) {
      thrown = true;
    }
    Check(thrown, "a block without its number is a broken call");
    return;
  }
  const auto byte = [&block](std::size_t i) { return static_cast<std::uint8_t>(block[i]); };
  const std::size_t data = byte(0) == 1 ? 128 : 1024;
  bool good = expected >= 0 && expected <= 255 && byte(1) == expected &&
              byte(2) == 255 - expected && block.size() >= 3 + data + 1;
  if (good) {
    unsigned sum = 0;
    for (std::size_t i = 3; i < 3 + data; ++i)
      sum += byte(i);
    good = (sum % 256) == byte(3 + data);
  }
  Check(VerifyBlock(log, expected, AsBytes(block)) == good, "a block is accepted when it is whole");
}

// --- 1: CopyField ---

void CopyAnyField(Input& in) {
  const std::int32_t position = Int32(in);
  const std::int32_t count = Int32(in);
  const std::string source = in.Rest();
  if (count <= 0) {
    Check(CopyField(AsBytes(source), position, count).empty(), "an empty field");
    return;
  }
  const bool inside = position >= 1 && static_cast<std::int64_t>(position) - 1 + count <=
                                           static_cast<std::int64_t>(source.size());
  std::optional<std::string> got;
  try {
    got = CopyField(AsBytes(source), position, count);
  } catch (const std::out_of_range&) {
  }
  Check(got.has_value() == inside, "a field outside its source is a broken call");
  if (inside) {
    Check(*got == source.substr(static_cast<std::size_t>(position - 1),
                                static_cast<std::size_t>(count)),
          "the field's bytes as they are");
  }
}

// --- 2: the small text operations ---

std::string ModelInfName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.')
      return std::string(name.substr(0, i)) + ".INF";
  }
  return std::string(name);
}

std::string UpTo(std::string_view text, char end) {
  std::string out;
  for (char c : text) {
    if (c == end)
      break;
    out += c;
  }
  return out;
}

void TextOperations(Input& in) {
  const std::size_t width = in.Byte();
  const std::string text = in.Rest();
  Check(MakeInfName(text) == ModelInfName(text), "the INF name");
  Check(CutAtBlank(text) == UpTo(text, ' '), "cut at the first blank");
  Check(AsText(text) == UpTo(text, '\0'), "a field as a text");
  std::string padded = text.substr(0, std::min(width, text.size()));
  while (padded.size() < width)
    padded += ' ';
  Check(PadToWidth(text, width) == padded, "padded or cut to its width");
}

// --- 3: the header and request blocks through the exchange's phases ---

// 1-based positions of the fields, as the centre writes them.
constexpr std::size_t kSizeBefore = 10;
constexpr std::size_t kSizeAfter = 20;
constexpr std::size_t kSizeWidth = 10;
constexpr std::size_t kToStore = 30;
constexpr std::size_t kFromStore = 32;
constexpr std::size_t kCountWidth = 2;
constexpr std::size_t kName = 34;
constexpr std::size_t kNameMost = 39;
constexpr std::size_t kUploadName = 10;
constexpr std::size_t kUploadNameWidth = 20;
constexpr std::size_t kParameters = 60;
constexpr std::size_t kPrezesParameters = 30;
constexpr std::size_t kParametersMost = 54;

// The bytes of a block from 1-based `position` on.
std::string At(const std::string& block, std::size_t position, std::size_t width) {
  return block.substr(position - 1, width);
}

// The decimal reading the centre's numbers get (ReadDecimal is fuzzed against
// its own model in read_decimal_fuzz).
std::int32_t Number(const std::string& block, std::size_t position, std::size_t width) {
  return ReadDecimal(UpTo(At(block, position, width), '\0'));
}

// A text that starts at `position` and is ended by a '#' at one of the next
// `most` positions; none when there is no such '#'.
std::optional<std::string> EndedText(const std::string& block, std::size_t position,
                                     std::size_t most) {
  for (std::size_t mark = position + 1; mark <= position + most; ++mark) {
    if (block[mark - 1] == '#')
      return block.substr(position - 1, mark - position);
  }
  return std::nullopt;
}

std::string Framed(std::string_view data) {
  std::vector<std::uint8_t> block(kShortBlockSize, 0);
  std::copy(data.begin(), data.end(), block.begin() + kDataOffset);
  BuildBlock(BlockKind::kShort, 1, block);
  return std::string(block.begin(), block.end());
}

bool IsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [name](std::string_view n) { return SameIgnoringCase(name, n); });
}

void HeaderAndRequest(Input& in) {
  static const std::filesystem::path store = ScratchRoot("block_fields") / "store";
  static const auto before = [] {
    std::filesystem::create_directories(store / "INFO");
    std::filesystem::create_directories(store / "DETAL");
    return Listing(store);
  }();

  const std::string header = Framed(in.Padded(kShortDataSize));
  const std::string request = Framed(in.Padded(kShortDataSize));
  static StoreFiles files = ProtectedStore(store, StoreFiles::Resolution::kKernel);
  FakeStation f(files);
  bool asking_request = false;
  bool header_sent = false;
  f.port.on_write = [&](const std::string& written) {
    if (written.size() != 1 || written[0] != ENQ)
      return;
    if (asking_request) {
      f.port.Feed(request);
    } else if (!header_sent) {
      f.port.Feed(header);
      header_sent = true;
    }
  };

  Exchange x(f.station, f.port);
  const bool downloaded = OpenAndDownload(x);

  // A positive size without a name ended by '#' is taken as no file at all.
  const std::optional<std::string> name = EndedText(header, kName, kNameMost);
  std::int32_t size_after = Number(header, kSizeAfter, kSizeWidth);
  if (size_after > 0 && !name)
    size_after = 0;
  const std::int32_t to_store = Number(header, kToStore, kCountWidth);
  Check(x.size_before == Number(header, kSizeBefore, kSizeWidth), "the size before packing");
  Check(x.size_after == size_after, "the size after packing, 0 without a name");
  Check(x.packets_from_store == Number(header, kFromStore, kCountWidth),
        "the upload's blocks per packet");
  const bool wants_file = size_after > 0;
  const bool counts_ok = to_store >= 1 && to_store <= kMaxShortBlocksPerPacket;
  const bool created = !x.received_name.empty();
  Check(x.packets_to_store == (!wants_file || created ? to_store : 1),
        "the download's blocks per packet, once the header is taken");
  if (created) {
    Check(wants_file && counts_ok, "a file only when one is announced");
    const std::string given = DropTrailingBlanksAndDots(UpTo(*name, '\0'));
    Check(x.received_name == given, "the file takes the name given, without trailing blanks");
    Check(IsNameInsideStore(given) && !f.files.IsStationFile(given), "a name inside the store");
    // The INF name of the name as the centre gave it; one that would name the
    // received file itself (in any spelling of it: case, separators at the
    // end) gets ".INF" after the file's name instead.
    std::string inf = ModelInfName(UpTo(*name, '\0'));
    if (StationKey(inf) == StationKey(given)) {
      std::string file = given;
      while (!file.empty() && (file.back() == '\\' || file.back() == '/'))
        file.pop_back();
      inf = file + ".INF";
    }
    Check(x.received_inf_name == inf, "the received file's INF name");
    Check(StationKey(x.received_inf_name) != StationKey(given),
          "the INF file is never the received file");
  } else if (wants_file && counts_ok) {
    // A single name that the store holds nothing under is always created.
    const std::string given = DropTrailingBlanksAndDots(UpTo(*name, '\0'));
    const bool plain = given.find_first_of("\\/") == std::string::npos;
    Check(!(plain && IsNameInsideStore(given) &&
            !IsOneOf(given, {"INFO", "DETAL", "davrilon.log", "MODEM.CFG"})),
          "a plain new name is created");
  }
  Check(downloaded == !wants_file, "nothing more comes: only an empty download ends");
  CheckSameListing(before, Listing(store), "an unfinished download leaves nothing behind");

  asking_request = true;
  Check(ReadRequest(x), "a good request block is taken");
  const std::string upload = UpTo(UpTo(At(request, kUploadName, kUploadNameWidth), '\0'), ' ');
  Check(x.upload_name == upload, "the upload name up to its first blank");
  Check(x.upload_inf_name == ModelInfName(upload), "the upload's INF name");
  const bool prezes = upload.find("PREZES.PC") != std::string::npos;
  Check(x.prezes == prezes, "a Prezes request");
  const std::optional<std::string> parameters =
      EndedText(request, prezes ? kPrezesParameters : kParameters, kParametersMost);
  Check(x.field == parameters.value_or(""), "the parameter text");
  Check(x.upload_due == !upload.empty() && x.hand_off_due == !upload.empty(),
        "nothing is handed off without an upload name");
  const std::vector<std::string> writes = f.port.Writes();
  Check(!writes.empty() && writes.back() == std::string(1, static_cast<char>(ACK)),
        "the request is acknowledged");
  CheckSameListing(before, Listing(store), "reading the request writes nothing");
}

}  // namespace
}  // namespace davrilon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace davrilon::fuzz;
  Input in(data, size);
  switch (in.Choose(0, 3)) {
    case 0:
      VerifyAnyBlock(in);
      break;
    case 1:
      CopyAnyField(in);
      break;
    case 2:
      TextOperations(in);
      break;
    default:
      HeaderAndRequest(in);
      break;
  }
  return 0;
}
