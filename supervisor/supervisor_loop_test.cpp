/*
 * Tests of RunSupervisorLoop driven through the fixture's fakes: files in a scratch directory,
 * scripted console keys, a recording runner and a clock whose pause hook counts passes. LoopTest
 * opens the event log and starts each test in network-only mode. DuringPass runs an action inside
 * a chosen pass's pause, so a stop file, a key or a signal shows up at a known point. Each test
 * then checks the log text, the commands run, the keys read or the port closes, and StopDuringRun
 * repeats one check for each companion run a stop signal can interrupt.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>

#include "supervisor/supervisor.h"
#include "test_support/scripted_port.h"
#include "test_support/station_fixture.h"

namespace davrilon {
namespace {

// The key code the loop treats as the stop key.
constexpr int kCtrlK = 11;
// The line the loop logs once it has left the loop, in the log's encoding with CR LF;
// LogBeforeClosing cuts the log there.
constexpr char kClosing[] =
    "Port zosta\xb3 zamkni\xea"
    "ty\r\n";

class LoopTest : public ::testing::Test, protected StationFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(log.Open(dir.path() / "davrilon.log"), std::error_code());
    // Modem off and network on: each pass pauses on the clock rather than the port, and the
    // network start file is looked at.
    station.config.modem_in_use = 0;
    station.config.network = 1;
  }
  // Runs `action` during the pause of pass `pass` (from 1).
  void DuringPass(int pass, std::function<void()> action) {
    actions_[pass] = std::move(action);
    // OnePass pauses exactly once per pass, so each pause is one pass; the hook is set again on
    // every call but reads the shared map, so several DuringPass calls all take effect.
    clock.on_pause = [this](int) {
      ++passes;
      if (auto it = actions_.find(passes); it != actions_.end())
        it->second();
    };
  }
  // The log lines after the last time stamp are cut off, for readability.
  std::string LogBeforeClosing() {
    std::string text = Log();
    // When the closing line is absent, find gives npos and the whole log is kept.
    return text.substr(0, text.find(kClosing));
  }

  // Stays 0 unless DuringPass has installed the pause hook.
  int passes = 0;

 private:
  std::map<int, std::function<void()>> actions_;
};

// The failed start is logged between the offer update and the stop file, so the pass goes on after
// a run that could not start.
TEST_F(LoopTest, ACompanionProgramThatCannotStartIsLogged) {
  dir.Write("wysylka.pc", "");
  dir.Write("koniec.pc", "");
  runner.outcome = RunOutcome::kCannotStart;
  RunSupervisorLoop(station, nullptr);
  EXPECT_EQ(LogBeforeClosing(),
            "Aktualizacja ofert\r\nNie uruchomiono programu ZELPO.EXE 5\r\nZdalne zako\xf1"
            "czenie\r\n");
}

// The log is cut where the time stamp begins; the loop removes koniec.pc but never wysylka.pc.
TEST_F(LoopTest, OfferUpdateRunsBeforeTheStopFileIsSeen) {
  dir.Write("wysylka.pc", "");
  dir.Write("koniec.pc", "");
  RunSupervisorLoop(station, nullptr);
  EXPECT_EQ(Log().substr(0, Log().find("Mon ")),
            "Aktualizacja ofert\r\nZdalne zako\xf1"
            "czenie\r\n" +
                std::string(kClosing));
  EXPECT_EQ(runner.commands, std::vector<std::string>{"ZELPO.EXE 5"});
  EXPECT_TRUE(dir.Exists("wysylka.pc"));
  EXPECT_FALSE(dir.Exists("koniec.pc"));
}

// OnePass checks the stop file before it drains the keys, so the waiting Ctrl+K is never read.
TEST_F(LoopTest, StopFileWinsOverCtrlKAndTheKeyIsNeverRead) {
  dir.Write("koniec.pc", "");
  console.keys = {kCtrlK};
  RunSupervisorLoop(station, nullptr);
  EXPECT_EQ(LogBeforeClosing(),
            "Zdalne zako\xf1"
            "czenie\r\n");
  EXPECT_EQ(console.keys_read, 0);
}

// Pass 1 reads and drops two keys; pass 2 reads all three of its keys before it acts on stop_key,
// which makes five reads.
TEST_F(LoopTest, OtherKeysAreThrownAwayAndCtrlKAmongThemStops) {
  console.keys = {'a', 'b'};
  DuringPass(2, [this] { console.keys = {'x', kCtrlK, 'y'}; });
  RunSupervisorLoop(station, nullptr);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(console.keys_read, 5) << "every waiting key is read, also after the Ctrl+K";
  EXPECT_EQ(LogBeforeClosing(),
            "Program zako\xf1"
            "czony klawiszem\r\n");
}

// The file is written as RANO.PC while the loop asks for rano.pc; it is removed after the pass 1
// run, so pass 2 runs nothing and pass 3 stops on koniec.pc.
TEST_F(LoopTest, MorningFileRunsModeTwoOnceAndIsDeleted) {
  dir.Write("RANO.PC", "");
  DuringPass(3, [this] { dir.Write("koniec.pc", ""); });
  bool present_at_run = false;
  runner.on_run = [&](const std::string&) { present_at_run = dir.Exists("RANO.PC"); };
  RunSupervisorLoop(station, nullptr);
  EXPECT_EQ(runner.commands, std::vector<std::string>{"zelpo.exe 2"});
  EXPECT_TRUE(present_at_run) << "rano.pc is deleted after its run, not before";
  EXPECT_FALSE(dir.Exists("RANO.PC"));
  EXPECT_EQ(LogBeforeClosing(),
            "Ranne przygotowanie danych\r\nZdalne zako\xf1"
            "czenie\r\n");
}

// Passes 1 and 2 each run the launcher and set the title; pass 3 stops on koniec.pc before the
// network check, so the count is two.
TEST_F(LoopTest, NetworkStartFileRunsTheLauncherInEveryPassAndSetsTheTitleAgain) {
  dir.Write("DETAL/START.PC", "params\r\n");
  DuringPass(3, [this] { dir.Write("koniec.pc", ""); });
  RunSupervisorLoop(station, nullptr);
  EXPECT_EQ(runner.commands, std::vector<std::string>(2, "\\FONTY\\RUMAX.EXE /m /w ZELPO.EXE 2"));
  EXPECT_EQ(std::count(console.events.begin(), console.events.end(),
                       "title System DAVRILON - Wersja dla Windows (32-bitowa)"),
            2);
  EXPECT_TRUE(dir.Exists("DETAL/START.PC")) << "the station never removes it";
}

// With the network off, the start file is skipped in every pass; the single close comes from the
// end of the loop.
TEST_F(LoopTest, ModemOnlyNeverLooksAtTheNetworkStartFile) {
  station.config.network = 0;
  station.config.modem_in_use = 1;
  ScriptedPort port(clock);
  dir.Write("DETAL/START.PC", "");
  DuringPass(2, [this] { dir.Write("koniec.pc", ""); });
  RunSupervisorLoop(station, &port);
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_EQ(port.closes, 1) << "the open port is closed when the loop ends";
}

// Pass 1 rings without a carrier, so CallCheck returns false and the pass ends before the network
// check; pass 2 launches, and the launch writes koniec.pc, so pass 3 stops.
TEST_F(LoopTest, AnUnansweredCallEndsThePassBeforeTheNetworkCheck) {
  station.config.modem_in_use = 1;
  ScriptedPort port(clock);
  auto marks_drawn = [this] {
    return std::count_if(console.events.begin(), console.events.end(),
                         [](const std::string& e) { return e.rfind("at 40,21 ", 0) == 0; });
  };
  // It rings all through the first pass and the carrier never comes; the
  // second pass finds the line quiet.
  port.status = [&] {
    // Every pass draws its mark first, so the mark count is the number of the current pass.
    return marks_drawn() == 1 ? kModemCtsOn | kModemDsrOn | kModemRingOn
                              : kModemCtsOn | kModemDsrOn;
  };
  dir.Write("DETAL/START.PC", "");
  std::vector<std::ptrdiff_t> launched_in_pass;  // count_if counts in ptrdiff_t
  runner.on_run = [&](const std::string&) {
    launched_in_pass.push_back(marks_drawn());
    dir.Write("koniec.pc", "");
  };
  RunSupervisorLoop(station, &port);
  EXPECT_NE(Log().find("Nie nawiazano pol\xb9"
                       "czenia: \r\n"),
            std::string::npos);
  EXPECT_EQ(launched_in_pass, std::vector<std::ptrdiff_t>{2})
      << "not in the pass of the failed answer";
  ASSERT_GE(port.modem_waits.size(), 2u);
  EXPECT_EQ(port.modem_waits.front(), (ScriptedPort::ModemWait{kModemRingOn, 1}))
      << "a pass's pause ends early when the phone rings";
}

// Ctrl+K arrives in pass 5, so five marks are drawn; mark_state % 4 + 1 takes state 4 back to 1,
// so the fifth mark is '|' again.
TEST_F(LoopTest, ActivityMarkTurnsThroughItsFourCharactersInYellowOnRed) {
  DuringPass(5, [this] { console.keys = {kCtrlK}; });
  RunSupervisorLoop(station, nullptr);
  std::vector<std::string> marks;
  for (const auto& e : console.events)
    if (e.rfind("at 40,21 ", 0) == 0)
      marks.push_back(e);
  EXPECT_EQ(marks,
            (std::vector<std::string>{"at 40,21 14/4 |", "at 40,21 14/4 /", "at 40,21 14/4 -",
                                      "at 40,21 14/4 \\", "at 40,21 14/4 |"}));
}

// Pass 1 runs the offer update; the signal set in pass 2's pause is seen right after that pause,
// before wysylka.pc is looked at again.
TEST_F(LoopTest, StopSignalEndsTheLoopBeforeAnythingNewStarts) {
  dir.Write("wysylka.pc", "");
  DuringPass(2, [this] { signal_number = 15; });
  RunSupervisorLoop(station, nullptr);
  EXPECT_EQ(runner.commands.size(), 1u) << "no companion run after the signal";
  EXPECT_EQ(LogBeforeClosing(),
            "Aktualizacja ofert\r\nProgram zako\xf1"
            "czony sygna\xb3"
            "em 15\r\n");
  EXPECT_FALSE(log.is_open());
}

// A stop signal that comes while a companion program runs is acted on as soon
// as the run returns: nothing more is started in that pass, and no further
// pause is waited for.
struct InterruptedRunCase {
  // Printed by PrintTo and used as the test's name.
  const char* name;
  std::size_t runs;  // the interrupted run is the last of these, in pass order
};
// Named by its row in test listings.
void PrintTo(const InterruptedRunCase& c, std::ostream* os) {
  *os << c.name;
}

class StopDuringRun : public LoopTest, public ::testing::WithParamInterface<InterruptedRunCase> {};

// All three trigger files are present, so one pass can reach every companion run; the signal is
// raised inside the chosen run, and later runs and pauses must not happen.
TEST_P(StopDuringRun, EndsThePassRightAfterTheRun) {
  const std::vector<std::string> pass_order = {"ZELPO.EXE 5", "zelpo.exe 2",
                                               "\\FONTY\\RUMAX.EXE /m /w ZELPO.EXE 2"};
  dir.Write("wysylka.pc", "");
  dir.Write("rano.pc", "");
  dir.Write("DETAL/START.PC", "");
  // The current command is already recorded when on_run is called, as the expected command list
  // shows.
  runner.on_run = [this](const std::string&) {
    if (runner.commands.size() == GetParam().runs)
      signal_number = 15;
  };
  RunSupervisorLoop(station, nullptr);
  EXPECT_EQ(runner.commands,
            std::vector<std::string>(pass_order.begin(),
                                     pass_order.begin() + static_cast<long>(GetParam().runs)));
  EXPECT_EQ(clock.pauses, std::vector<int>{1}) << "stopped in the first pass";
  const std::string logged = LogBeforeClosing();
  // Only the end of the log is compared: the stop-signal line must be the last one.
  EXPECT_EQ(logged.substr(logged.size() - std::string("sygna\xb3"
                                                      "em 15\r\n")
                                              .size()),
            "sygna\xb3"
            "em 15\r\n");
}

// Each instance is named by its case name.
INSTANTIATE_TEST_SUITE_P(Loop, StopDuringRun,
                         ::testing::Values(InterruptedRunCase{"OfferUpdate", 1},
                                           InterruptedRunCase{"Morning", 2},
                                           InterruptedRunCase{"NetworkLaunch", 3}),
                         [](const auto& param) { return std::string(param.param.name); });

// The port is closed before the loop starts; passes 1 and 2 each log a port event error in the
// call check, and the Ctrl+K that pass 3 reads stops the loop before its call check.
TEST_F(LoopTest, PortClosedDuringTheDayIsNotClosedAgainAndTheLoopGoesOn) {
  station.config.network = 0;
  station.config.modem_in_use = 1;
  ScriptedPort port(clock);
  port.Close();
  DuringPass(3, [this] { console.keys = {kCtrlK}; });
  RunSupervisorLoop(station, &port);
  // The only close is the test's own, because the loop skips a port that is already closed.
  EXPECT_EQ(port.closes, 1);
  EXPECT_EQ(LogBeforeClosing(),
            "Bl\xb9"
            "d obs\xb3ugi zdarze\xf1 na porcie\r\n"
            "Bl\xb9"
            "d obs\xb3ugi zdarze\xf1 na porcie\r\n"
            "Program zako\xf1"
            "czony klawiszem\r\n");
  EXPECT_NE(Log().find(kClosing), std::string::npos) << "logged also when no port was closed";
}

}  // namespace
}  // namespace davrilon
