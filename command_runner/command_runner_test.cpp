#include "command_runner/command_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/fake_console.h"
#include "test_support/recording_runner.h"

namespace davrilon {
namespace {

// Every run, however it went, has the console lent for exactly its own
// length: lent before the program starts, taken back once Run has returned,
// and the runner's outcome handed on unchanged.
TEST(LendingConsoleTest, EachRunHasTheConsoleLentForItsOwnLength) {
  for (RunOutcome outcome : {RunOutcome::kRan, RunOutcome::kCannotStart, RunOutcome::kNotStarted}) {
    FakeConsole console;
    auto recording = std::make_unique<RecordingRunner>();
    RecordingRunner& inner = *recording;
    inner.outcome = outcome;
    std::vector<std::string> at_run;
    inner.on_run = [&](const std::string&) { at_run = console.events; };
    std::unique_ptr<CommandRunner> runner = LendingConsole(std::move(recording), console);

    EXPECT_TRUE(console.events.empty()) << "lent before any run";
    for (const char* line : {"zelpo.exe 1", "\\FONTY\\RUMAX.EXE /m /w ZELPO.EXE 2"}) {
      at_run.clear();
      console.events.clear();
      EXPECT_EQ(runner->Run(line), outcome) << line;
      EXPECT_EQ(inner.commands.back(), line);
      EXPECT_EQ(at_run, std::vector<std::string>{"lent to companion"}) << line;
      EXPECT_EQ(console.events,
                (std::vector<std::string>{"lent to companion", "taken back from companion"}))
          << line;
    }
  }
}

}  // namespace
}  // namespace davrilon
