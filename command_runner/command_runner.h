// The command processor that runs the companion programs.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "os/signals.h"

namespace davrilon {

class Console;
class StoreFiles;

// How a run went; the program's exit status is of no interest to the station.
enum class RunOutcome {
  kRan,          // started and waited for (or left running on a stop request)
  kCannotStart,  // not found, or found but could not be started
  kNotStarted,   // a stop request had come: nothing new is started
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs one command line and returns when it has ended. A program that
  // cannot be found or cannot be started is reported on standard error as a
  // command processor would, and Run returns.
  virtual RunOutcome Run(std::string_view command_line) = 0;
};

// On POSIX it runs command lines without a shell: the first word is the
// program, the rest are its arguments split at blanks. A program named without
// a path is looked for in the store directory first, then along PATH; one that
// starts with a backslash is a path from the drive root, `drive_root` (the
// PC's DAVRILON_ROOT; default "/"). Names match case-insensitively as store
// paths do.
//
// On Windows a line runs as the command processor runs it: "cmd /c LINE" (the
// processor named by ComSpec, else cmd.exe of the system directory) in the
// store directory. The processor's own status for a program it does not
// recognize is kCannotStart. The program gets the station's standard handles
// and no other handle of the station's.
//
// A stop request ends the wait, not the program: once `stop_signal` gives a
// signal number, Run returns within a second and leaves the companion program
// running (it may be writing the store's data), and a Run asked for after
// that starts nothing. A program left running this way is reaped by a later
// Run or when the runner is destroyed, if it has ended by then; otherwise it
// outlives the station and init reaps it (POSIX; Windows keeps no zombies).
std::unique_ptr<CommandRunner> MakeProcessRunner(const StoreFiles& files,
                                                 std::function<int()> stop_signal,
                                                 std::string drive_root = {});

// `runner` with the console lent to every program it runs: the console's
// LendToCompanion() before each run and its TakeBackFromCompanion() after it,
// however the run went.
std::unique_ptr<CommandRunner> LendingConsole(std::unique_ptr<CommandRunner> runner,
                                              Console& console);

}  // namespace davrilon
