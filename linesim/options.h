// The simulator's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linesim/centre.h"
#include "linesim/line.h"
#include "linesim/modem_emulator.h"

namespace davrilon::linesim {

// The fastest pace a line may be given.
constexpr std::int64_t kMaxBaud = 4'000'000;

struct SimOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string port_file;
  std::string report;
  std::string log;         // empty: stderr
  std::string timing;      // empty: no timing log
  std::uint32_t baud = 0;  // 0: the line is not paced
  std::string send_file;
  std::string call_plan;  // empty: every call as the command line says
  bool exit_after_calls = false;
  ModemSettings modem;
  CentreSettings centre;
  CallPlan plan;
};

struct ParsedOptions {
  std::optional<SimOptions> options;  // none on an error or for --help
  std::string error;                  // empty for --help
};

// Parses the arguments after the program name. Does not read any file.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// Reads --send's file into the centre settings; an error text on failure.
std::optional<std::string> LoadDownload(SimOptions& options);

// One call's options, from a line of the call plan.
struct CallOptions {
  CentreSettings centre;
  std::string send_file;  // empty: the command line's download (already in `centre`)
  bool withhold_carrier = false;
};

struct ParsedCall {
  std::optional<CallOptions> call;  // none on an error
  std::string error;
};

// What separates the options on a line of the call plan.
constexpr std::string_view kCallLineBlanks = " \t\r";

// Parses a line of the call plan on top of `base`: its download and request,
// none of its faults. Does not read any file.
ParsedCall ParseCallLine(const SimOptions& base, std::string_view line);

// Reads the call's own --send file, if it has one; an error text on failure.
std::optional<std::string> LoadCallDownload(CallOptions& call);

// The --help text.
const char* UsageText();

}  // namespace davrilon::linesim
