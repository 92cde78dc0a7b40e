// The console lent to the companion programs for their runs.
#include "command_runner/command_runner.h"

#include <utility>

#include "console/console.h"

namespace davrilon {

namespace {

// Owns the inner runner and holds a reference to the console, which must outlive this runner.
class ConsoleLendingRunner final : public CommandRunner {
 public:
  ConsoleLendingRunner(std::unique_ptr<CommandRunner> runner, Console& console)
      : runner_(std::move(runner)), console_(console) {}

  // Lends the console, runs the line, takes the console back, and returns the inner outcome
  // unchanged, kCannotStart and kNotStarted included.
  RunOutcome Run(std::string_view command_line) override {
    console_.LendToCompanion();
    const RunOutcome outcome = runner_->Run(command_line);
    console_.TakeBackFromCompanion();
    return outcome;
  }

 private:
  std::unique_ptr<CommandRunner> runner_;
  Console& console_;
};

}  // namespace

// The wrapper takes ownership of runner.
std::unique_ptr<CommandRunner> LendingConsole(std::unique_ptr<CommandRunner> runner,
                                              Console& console) {
  return std::make_unique<ConsoleLendingRunner>(std::move(runner), console);
}

}  // namespace davrilon
