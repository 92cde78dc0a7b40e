// MODEM.CFG as the store leaves it, any bytes at all, against the rules the
// station has always read it by, written out here a second way: the file is
// cut into lines first, then the widths are applied line by line.
//  - carriage returns are dropped, a line feed ends a line;
//  - line 1 is 1 character wide, lines 2 to 4 are 9 wide;
//  - a line longer than its width gives its first characters and ends the
//    reading: every later line reads empty; a missing line reads empty;
//  - line 1 must begin with a digit 1 to 9 (the COM port), else nothing else
//    counts; line 3 '3' is network and modem, '4' network only; line 4 '1'
//    is the loud speaker.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "supervisor/config.h"

namespace davrilon::fuzz {
namespace {

constexpr std::size_t kLineWidths[] = {1, 9, 9, 9};

// The four lines as the rules give them.
std::vector<std::string> ModelLines(std::string_view content) {
  std::string text;
  for (char c : content) {
    if (c != '\r')
      text += c;
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    pieces.push_back(
        text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  std::vector<std::string> lines;
  bool stopped = false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (stopped || i >= pieces.size()) {
      lines.emplace_back();
      continue;
    }
    if (pieces[i].size() > kLineWidths[i]) {
      lines.push_back(pieces[i].substr(0, kLineWidths[i]));
      stopped = true;
    } else {
      lines.push_back(pieces[i]);
    }
  }
  return lines;
}

char First(const std::string& line) {
  return line.empty() ? '\0' : line[0];
}

void CheckAgainstModel(std::string_view content) {
  const ModemCfg got = ParseModemCfg(content);
  const std::vector<std::string> lines = ModelLines(content);
  const char port = First(lines[0]);
  const bool port_ok = port >= '1' && port <= '9';
  const StationConfig defaults;

  Check(got.port_ok == port_ok, "the COM port digit of line 1");
  if (!port_ok) {
    Check(got.config.port_name == defaults.port_name && got.config.network == defaults.network &&
              got.config.modem_in_use == defaults.modem_in_use &&
              got.config.loud == defaults.loud && got.mode == '\0',
          "a file without a COM port sets nothing");
    return;
  }
  Check(got.config.port_name == std::string("COM") + port, "the port name");
  const char mode = First(lines[2]);
  Check(got.mode == mode, "the mode is the first character of line 3");
  Check(got.config.network == (mode == '3' || mode == '4' ? 1 : 0), "network from line 3");
  Check(got.config.modem_in_use == (mode == '4' ? 0 : 1), "modem in use from line 3");
  Check(got.config.loud == (First(lines[3]) == '1' ? 1 : 0), "the speaker from line 4");
}

}  // namespace
}  // namespace davrilon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  davrilon::fuzz::CheckAgainstModel(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
