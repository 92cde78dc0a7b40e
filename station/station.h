// What every part of the station works with: its configuration, its log, its
// console and the platform services, gathered in one place and handed down.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "command_runner/command_runner.h"
#include "console/console.h"
#include "os/clock.h"
#include "os/diagnostics.h"
#include "os/signals.h"
#include "station/display.h"
#include "station/event_log.h"
#include "station/transfer_buffer.h"
#include "store_files/file_watch.h"
#include "store_files/guard_file.h"
#include "store_files/store_files.h"

namespace davrilon {

// The PC's own settings for the station (its DAVRILON_* environment), read
// once by main and handed down; empty where a setting is not given.
struct Settings {
  static constexpr std::size_t kComPorts = 9;
  // DAVRILON_COM1 ... DAVRILON_COM9: where COMn is (a device path or
  // rfc2217://HOST:PORT).
  std::array<std::string, kComPorts> com_ports{};
  // DAVRILON_LOCK_DIR: where the UUCP lock files of local ports go.
  std::string lock_dir{};
  // DAVRILON_ROOT: the drive root that companion command lines starting
  // with a backslash name (POSIX only; the store PC has its drives).
  std::string root{};

  // The setting for "COM1" ... "COM9"; empty for any other name.
  const std::string& ComPort(std::string_view com_name) const {
    static const std::string kNone;
    if (com_name.size() != 4 || com_name.substr(0, 3) != "COM" || com_name[3] < '1' ||
        com_name[3] > '9')
      return kNone;
    return com_ports[static_cast<std::size_t>(com_name[3] - '1')];
  }
};

// Fixed at start-up from MODEM.CFG and only read afterwards.
struct StationConfig {
  std::string port_name = "COM ";
  int network = 0;       // line 3 '3' or '4': the store's software transfers over the network too
  int modem_in_use = 1;  // line 3 '4' clears it: network only, no port
  int loud = 0;          // line 4 '1': modem speaker on
};

struct Station {
  StationConfig config;
  EventLog& log;
  Console& console;
  Clock& clock;
  StoreFiles& files;
  CommandRunner& runner;
  GuardFile& guard;
  // The number of a stop signal received, or 0 (kNoStopRequest). main hands
  // the process's own stop requests down; none come otherwise.
  std::function<int()> stop_signal = [] { return kNoStopRequest; };
  // Wakes the progress relay when the companion program leaves a file; null:
  // the relay looks for its files after every pause of zero.
  FileWatch* watch = nullptr;
  // One English line for the IT person on standard error, beside the log.
  std::function<void(std::string_view)> diagnose = WriteDiagnostic;
  // Every exchange receives and builds its blocks here (see TransferBuffer).
  TransferBuffer transfer_buffer{};
  Settings settings{};

  void TimeStamp() { log.TimeStamp(clock.Now()); }
  // Whether a stop signal has come. Every wait of the station looks at it at
  // least once a second, and nothing new is started after it.
  bool StopRequested() const { return stop_signal() != 0; }
};

}  // namespace davrilon
