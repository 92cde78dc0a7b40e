// The decimal values the relay reads from the companion program's files (the
// progress value in DETAL\POSTEP.PC, the size in the upload's INF file), any
// bytes at all, against the rules written out here a second way: leading
// white space skipped, an optional sign, the digits up to the first other
// character, no digits read as 0, and a value beyond signed 32 bits held at
// the nearest limit. The first byte of the input chooses the way in: the text
// itself, or a file read as the relay reads it (its first line, carriage
// returns dropped, 2 characters of the progress file, 9 of the INF file, up
// to the first 0 byte).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/block.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_station.h"
#include "store_files/store_files.h"

namespace davrilon::fuzz {
namespace {

constexpr std::string_view kProgressFile = "DETAL\\POSTEP.PC";
constexpr std::size_t kProgressChars = 2;
constexpr std::string_view kInfFile = "SPRZ0101.INF";
constexpr std::size_t kInfChars = 9;
constexpr std::size_t kMostDigitsInRange = 10;  // 2147483648 has ten

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::int32_t ModelDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsWhiteSpace(text[i]))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+'))
    negative = text[i++] == '-';
  std::string digits;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9')
    digits += text[i++];
  digits.erase(0, digits.find_first_not_of('0'));  // all zeros: nothing left
  const std::int32_t limit = negative ? std::numeric_limits<std::int32_t>::min()
                                      : std::numeric_limits<std::int32_t>::max();
  if (digits.size() > kMostDigitsInRange)
    return limit;
  std::int64_t magnitude = 0;
  for (char d : digits)
    magnitude = magnitude * 10 + (d - '0');
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max() ||
      value < std::numeric_limits<std::int32_t>::min())
    return limit;
  return static_cast<std::int32_t>(value);
}

// The first line of a file's bytes as the relay takes it.
std::string ModelFirstLine(std::string_view bytes, std::size_t max_chars) {
  std::string line;
  for (char c : bytes) {
    if (line.size() >= max_chars || c == '\n')
      break;
    if (c != '\r')
      line += c;
  }
  return line;
}

std::string_view UpToZero(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

void ThroughFile(std::string_view bytes, bool progress) {
  static const std::filesystem::path store = [] {
    const std::filesystem::path dir = ScratchRoot("read_decimal") / "store";
    std::filesystem::create_directories(dir / "DETAL");
    return dir;
  }();
  StoreFiles files(store);
  std::optional<std::string> text;
  std::size_t chars = 0;
  if (progress) {
    WriteFile(store / "DETAL" / "POSTEP.PC", bytes);
    text = files.TakeWhenClosed(kProgressFile, kProgressChars);
    chars = kProgressChars;
    Check(!std::filesystem::exists(store / "DETAL" / "POSTEP.PC"),
          "the progress file is taken away once read");
  } else {
    WriteFile(store / "SPRZ0101.INF", bytes);
    text = files.ReadFirstLine(kInfFile, kInfChars);
    chars = kInfChars;
  }
  Check(text.has_value(), "a closed regular file is read");
  const std::string expected = ModelFirstLine(bytes, chars);
  Check(*text == expected, "the first line, carriage returns dropped, within its width");
  Check(ReadDecimal(AsText(*text)) == ModelDecimal(UpToZero(expected)), "the file's value");
}

}  // namespace
}  // namespace davrilon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace davrilon;
  using namespace davrilon::fuzz;
  Input in(data, size);
  const int way = in.Choose(0, 2);
  const std::string text = in.Rest();
  if (way == 0) {
    Check(ReadDecimal(text) == ModelDecimal(text), "the value of the text");
    Check(ReadDecimal(AsText(text)) == ModelDecimal(UpToZero(text)), "the value up to a 0 byte");
  } else {
    ThroughFile(text, way == 1);
  }
  return 0;
}
