// A station on the fakes of test_support/ in a scratch store directory, for
// the targets that run the exchange: a fixed directory, emptied before every
// run, and a listing of what a directory holds to tell what a run left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "station/event_log.h"
#include "station/station.h"
#include "store_files/guard_file.h"
#include "store_files/store_files.h"
#include "test_support/fake_clock.h"
#include "test_support/fake_console.h"
#include "test_support/fake_file_watch.h"
#include "test_support/recording_runner.h"
#include "test_support/scripted_port.h"

namespace davrilon::fuzz {

// The station's own live files, which nothing from the centre may replace;
// protected as the station protects them at start-up.
inline constexpr std::string_view kLogName = "davrilon.log";
inline constexpr std::string_view kConfigName = "MODEM.CFG";
inline constexpr std::string_view kGuardName = "INFO\\OBSLUGA.PC";

// Every entry below a directory, by its path relative to it: "d" for a
// directory, "l:" and the target for a symbolic link, "f" for a regular file
// (with ":" and its content when `contents`), "?" for anything else. Links
// are not followed.
std::map<std::string, std::string> Listing(const std::filesystem::path& dir, bool contents = true);

// Fails the run, naming the entries that differ, unless both listings agree.
void CheckSameListing(const std::map<std::string, std::string>& expected,
                      const std::map<std::string, std::string>& got, std::string_view what);

// Deletes everything in `dir` (not `dir` itself), links as links.
void Empty(const std::filesystem::path& dir);

void WriteFile(const std::filesystem::path& path, std::string_view bytes);
std::string ReadFile(const std::filesystem::path& path);

// The same on names relative to an open directory (a descriptor): no path is
// built for every file of every run.
int OpenDirectory(const std::filesystem::path& dir);  // kept open by the caller
void EmptyAt(int dir);
void WriteFileAt(int dir, const char* name, std::string_view bytes);
std::string ReadFileAt(int dir, const char* name);  // not through a link
std::map<std::string, std::string> ListingAt(int dir, bool contents = true);
std::vector<std::string> EntriesAt(int dir);  // the names in it, in order

// Which file a name leads to (not through a link; it must be a regular file).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityAt(int dir, const char* name);

// The store as the station sees it: its own files protected as the station
// protects them at start-up. Made once per target: it holds no state of a run.
inline StoreFiles ProtectedStore(const std::filesystem::path& store,
                                 StoreFiles::Resolution resolution) {
  StoreFiles files(store, resolution);
  for (std::string_view name : {kLogName, kGuardName})
    files.ProtectStationFile(name);
  return files;
}

// The station's world on fakes, made afresh for a run. The port's read
// time-outs are the ones the station sets up for a call.
struct FakeStation {
  explicit FakeStation(StoreFiles& store) : files(store) {
    port.timeouts = {3000, 0, 3000, 3000, 3000};
    station.watch = &watch;
    station.diagnose = [](std::string_view) {};
  }

  StoreFiles& files;
  FakeConsole console;
  FakeClock clock;
  RecordingRunner runner;
  EventLog log;
  GuardFile guard;
  int signal_number = 0;
  Station station{StationConfig{}, log,    console, clock,
                  files,           runner, guard,   [this] { return signal_number; }};
  ScriptedPort port{clock};
  FakeFileWatch watch{clock};
};

}  // namespace davrilon::fuzz
