// A whole station on fakes, in a scratch store directory, for tests.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "station/station.h"
#include "test_support/fake_clock.h"
#include "test_support/fake_console.h"
#include "test_support/recording_runner.h"
#include "test_support/temp_dir.h"

namespace davrilon {

struct StationFixture {
  StationFixture() : StationFixture(std::filesystem::temp_directory_path()) {}
  // The store directory made in `base`, for a test that needs it on a given
  // volume.
  explicit StationFixture(const std::filesystem::path& base) : dir(base), files(dir.path()) {
    UseUtcAsLocalTime();
    station.diagnose = [this](std::string_view line) { diagnostics.emplace_back(line); };
  }

  // The event log as it stands on disk (Windows-1250, CR LF).
  std::string Log() const { return dir.Read("davrilon.log"); }

  TempDir dir;
  StoreFiles files;
  FakeConsole console;
  FakeClock clock;
  RecordingRunner runner;
  EventLog log;
  GuardFile guard;
  int signal_number = 0;
  std::vector<std::string> diagnostics;  // the lines for standard error
  Station station{StationConfig{}, log,    console, clock,
                  files,           runner, guard,   [this] { return signal_number; }};
};

}  // namespace davrilon
