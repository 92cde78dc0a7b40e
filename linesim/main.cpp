// davrilon-sim: the far end of the store's cable for runs without hardware.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "linesim/call_plan.h"
#include "linesim/line.h"
#include "linesim/options.h"
#include "linesim/rfc2217_server.h"
#include "linesim/sim_log.h"
#include "linesim/timing.h"
#include "os/clock.h"
#include "os/signals.h"

namespace {

// Usage errors, such as bad options or files that cannot be opened, exit with 2; failures once
// running, such as listening or writing the port file, exit with 1.
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

// Written under a temporary name and renamed, so a reader never sees half a number.
bool WritePortFile(const std::string& path, std::uint16_t port) {
  // The temporary file sits beside the target, so the rename replaces the old file in one step.
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << '\n';
    // A failed write returns false before any rename, leaving the target as it was.
    if (!out)
      return false;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace davrilon;
  using namespace davrilon::linesim;

  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedOptions parsed = ParseOptions(args);
  if (!parsed.options) {
    // ParseOptions returns neither options nor an error for a help request, which prints the usage
    // and exits with 0.
    if (parsed.error.empty()) {
      std::cout << UsageText();
      return 0;
    }
    std::cerr << "davrilon-sim: " << parsed.error << "\n" << UsageText();
    return kExitUsage;
  }
  SimOptions& options = *parsed.options;
  if (auto error = LoadDownload(options)) {
    std::cerr << "davrilon-sim: " << *error << "\n";
    return kExitUsage;
  }

  std::ofstream log_file;
  // The log goes to standard error unless a log file is given; that file is opened for appending,
  // so successive runs add to it.
  std::ostream* log_stream = &std::cerr;
  if (!options.log.empty()) {
    log_file.open(options.log, std::ios::app);
    if (!log_file) {
      std::cerr << "davrilon-sim: cannot open the log " << options.log << "\n";
      return kExitUsage;
    }
    log_stream = &log_file;
  }
  Report report(options.report);
  if (!report.ok()) {
    std::cerr << "davrilon-sim: cannot open the report " << options.report << "\n";
    return kExitUsage;
  }
  TimingLog timing(options.timing);
  if (!timing.ok()) {
    std::cerr << "davrilon-sim: cannot open the timing log " << options.timing << "\n";
    return kExitUsage;
  }

  InstallStopSignalHandlers();
  Clock& clock = SystemClock();
  SimLog log(clock, log_stream);
  CallSource source;
  // With a plan file each call's settings are read from it when the call is due; without one every
  // call uses options.centre.
  if (!options.call_plan.empty())
    source = PlanSource(options, std::make_shared<CallPlanFile>(options.call_plan));
  Line line(clock, log, options.modem, options.centre, options.plan, report, source);
  if (timing.on())
    line.set_timing(&timing);
  Rfc2217Server server(clock, log, line, options.baud);
  if (!server.Listen(options.port)) {
    std::cerr << "davrilon-sim: cannot listen on 127.0.0.1:" << options.port << "\n";
    return kExitFailure;
  }
  // The port file is written after Listen and holds server.port(), the port actually bound, rather
  // than the option as given.
  if (!options.port_file.empty() && !WritePortFile(options.port_file, server.port())) {
    std::cerr << "davrilon-sim: cannot write " << options.port_file << "\n";
    return kExitFailure;
  }
  std::cerr << "davrilon-sim listening on 127.0.0.1:" << server.port() << std::endl;
  // Run stops when the lambda sees a stop signal, or according to exit_after_calls; the signal
  // number then picks the closing log line.
  server.Run([] { return StopSignalNumber() != 0; }, options.exit_after_calls);
  int signal_number = StopSignalNumber();
  log.Line(signal_number != 0 ? "davrilon-sim: stopped by signal " + std::to_string(signal_number)
                              : std::string("davrilon-sim: stopped"));
  return 0;
}
