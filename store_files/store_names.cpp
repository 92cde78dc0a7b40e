/*
 * Checks and normalises the names the store receives. SplitComponents breaks a name on either
 * separator, SameIgnoringCase folds ASCII case only, and StationKey combines
 * DropTrailingBlanksAndDots, the split and lowercasing into one key per file however it is
 * spelled. IsNameInsideStore accepts only relative names free of a drive letter, "..", device
 * names and forbidden characters.
 */
#include "store_files/store_names.h"

#include <algorithm>
#include <array>

namespace davrilon {

namespace {

// Only A to Z are lowered; bytes above 0x7F compare unchanged, so letters outside ASCII must match
// exactly.
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Characters that a file name on the store PCs cannot hold (besides the
// separators).
constexpr std::string_view kForbiddenCharacters = "<>:\"|?*";
constexpr unsigned char kFirstPrintable = 0x20;

// Names that the store PCs' file system takes for devices, whatever their
// extension: "NUL.TXT" is the null device too.
constexpr std::array<std::string_view, 24> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3",   "com4",
    "com5", "com6", "com7", "com8", "com9", "lpt1", "lpt2",   "lpt3",
    "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9", "conin$", "conout$"};

// Only the part before the first dot, stripped of trailing blanks, is compared: "nul.txt" and
// "COM1 .x" both give a device stem.
bool NamesADevice(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  const std::size_t keep = stem.find_last_not_of(' ');
  stem = keep == std::string_view::npos ? std::string_view() : stem.substr(0, keep + 1);
  return std::any_of(kDeviceNames.begin(), kDeviceNames.end(),
                     [stem](std::string_view device) { return SameIgnoringCase(stem, device); });
}

bool HoldsForbiddenCharacter(std::string_view component) {
  return std::any_of(component.begin(), component.end(), [](char c) {
    return static_cast<unsigned char>(c) < kFirstPrintable ||
           kForbiddenCharacters.find(c) != std::string_view::npos;
  });
}

}  // namespace

// Empty components and "." are dropped but ".." is kept so callers can refuse it: "INFO/./a//b"
// gives {"INFO", "a", "b"}.
std::vector<std::string> SplitComponents(std::string_view name) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : name) {
    if (c == '\\' || c == '/') {
      if (!current.empty() && current != ".")
        parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty() && current != ".")
    parts.push_back(current);
  return parts;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i]))
      return false;
  }
  return true;
}

std::string DropTrailingBlanksAndDots(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  // The loop runs one past the end so the last component, which has no separator after it, is
  // trimmed too: "MODEM.CFG." becomes "MODEM.CFG".
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '\\' && name[i] != '/')
      continue;
    std::string_view component = name.substr(start, i - start);
    const std::size_t keep = component.find_last_not_of(" .");
    // A component of dots and blanks alone ("..", ".") stays as it is.
    if (keep != std::string_view::npos)
      component = component.substr(0, keep + 1);
    out += component;
    if (i < name.size())
      out += name[i];
    start = i + 1;
  }
  return out;
}

// Spellings of one file give one key: "INFO/./OBSLUGA.PC " gives "info\obsluga.pc".
std::string StationKey(std::string_view name) {
  std::string key;
  for (const std::string& component : SplitComponents(DropTrailingBlanksAndDots(name))) {
    if (!key.empty())
      key += '\\';
    for (char c : component)
      key += AsciiLower(c);
  }
  return key;
}

bool IsNameInsideStore(std::string_view name) {
  if (name.empty())
    return false;
  if (name.front() == '\\' || name.front() == '/')
    return false;
  if (name.size() >= 2 && name[1] == ':')
    return false;  // a drive letter
  const std::vector<std::string> components = SplitComponents(name);
  for (const std::string& component : components) {
    // A ':' inside a component counts as forbidden, so a stream name such as "CENNIK.ZIP:ukryty"
    // never passes.
    if (component == ".." || NamesADevice(component) || HoldsForbiddenCharacter(component))
      return false;
  }
  // A name made only of separators and "." yields no components and is refused.
  return !components.empty();
}

}  // namespace davrilon
