#include "linesim/line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "test_support/fake_clock.h"
#include "test_support/temp_dir.h"

namespace davrilon::linesim {
namespace {

using namespace std::chrono_literals;

// Plays the station's side of the cable in virtual time: its modem set-up,
// its once-a-second ring check, the answer, a short exchange and the hang-up.
class LineTest : public ::testing::Test {
 protected:
  void Make(CallPlan plan, ModemSettings modem = {}, CentreSettings centre = {},
            CallSource source = {}) {
    centre.store_dir = dir_.path();
    centre.hangup_wait = 10s;
    line_ = std::make_unique<Line>(clock_, log_, modem, centre, plan, report_, std::move(source));
  }
  void Wait(Millis span) {
    for (Millis done{0}; done < span; done += 10ms) {
      clock_.Advance(std::min<Millis>(10ms, span - done));
      line_->Poll();
    }
  }
  std::string Send(std::string_view bytes) {
    line_->FromStation(bytes);
    line_->Poll();
    return line_->TakeToStation();
  }
  bool Ringing() const { return (line_->Status() & kLineRing) != 0; }
  bool Carrier() const { return (line_->Status() & kLineCarrier) != 0; }

  void SetUpModem(bool escape) {
    if (escape) {
      Send("+++");
      Wait(1s);
    }
    Send("ATH0\r");
    Wait(1s);
    Send("ATZ0\r");
    Send("ATE0\r");
    Wait(1s);
    Send("ATM0\r");
    Send("ATS0=0\r");
  }
  // Seconds until the ring indicator is seen, sampling once a second.
  int SecondsToRing(int limit) {
    for (int s = 0; s < limit; ++s) {
      if (Ringing())
        return s;
      Wait(1s);
    }
    return -1;
  }
  bool AnswerCall() {
    Send("ATHA\r");
    for (int poll = 0; poll < 60; ++poll) {
      if (Carrier())
        return true;
      Wait(1s);
    }
    return false;
  }
  // The exchange with no file either way, as fast as the line allows.
  void ShortExchange() {
    Wait(1s);
    line_->TakeToStation();
    ASSERT_EQ(Send("\x05").size(), 132u);
    ASSERT_EQ(Send("\x06\x05").size(), 132u);
    Send("\x06");
    std::string header(1028, '\0');
    std::string text = "START10         0         #";
    header[0] = 2;
    header[1] = 2;
    header[2] = static_cast<char>(253);
    header.replace(3, text.size(), text);
    unsigned sum = 0;
    for (std::size_t i = 3; i < 1027; ++i)
      sum += static_cast<unsigned char>(header[i]);
    header[1027] = static_cast<char>(sum % 256);
    ASSERT_EQ(Send(header), "\x06");
  }

  FakeClock clock_;
  SimLog log_{clock_, nullptr};
  Report report_;
  TempDir dir_;
  std::unique_ptr<Line> line_;
};

TEST_F(LineTest, CallsRingAfterTheSetUpAndAfterEachCallEnds) {
  CallPlan plan;
  plan.calls = 2;
  plan.ring_after = 2s;
  plan.between_calls = 5s;
  Make(plan);
  Wait(30s);
  EXPECT_FALSE(Ringing()) << "no call before the station's set-up";
  SetUpModem(false);
  Wait(2s - 10ms);
  EXPECT_FALSE(Ringing());
  Wait(10ms);
  EXPECT_TRUE(Ringing());

  ASSERT_TRUE(AnswerCall());
  ShortExchange();
  Wait(1s);  // the guard time before the escape
  SetUpModem(true);
  EXPECT_FALSE(Carrier());
  EXPECT_EQ(report_.lines().back(), "call 1: end: the station hung up");

  // The hang-up came 1 s after "+++"; the set-up took 2 s more.
  EXPECT_EQ(SecondsToRing(10), 3);
  ASSERT_TRUE(AnswerCall());
  ShortExchange();
  Wait(1s);
  Send("+++");
  Wait(1s);
  Send("ATH0\r");
  EXPECT_EQ(line_->calls_ended(), 2);
  EXPECT_FALSE(line_->done()) << "not before the station's set-up after the last call";
  Send("ATS0=0\r");
  EXPECT_TRUE(line_->done());
  EXPECT_EQ(SecondsToRing(30), -1) << "no third call";
}

TEST_F(LineTest, EscapeRightAfterTheExchangeIsNoEscapeAndTheCentreHangsUp) {
  CallPlan plan;
  plan.calls = 1;
  Make(plan);
  SetUpModem(false);
  ASSERT_GE(SecondsToRing(5), 0);
  ASSERT_TRUE(AnswerCall());
  ShortExchange();
  SetUpModem(true);  // "+++" at once after the last block: the modem stays online
  EXPECT_TRUE(Carrier());
  Wait(10s);
  EXPECT_FALSE(Carrier());
  EXPECT_EQ(report_.lines().back(), "call 1: end: the centre hung up: the station did not hang up");
}

TEST_F(LineTest, CallerGivesUpAfterMaxRings) {
  CallPlan plan;
  plan.calls = 1;
  plan.max_rings = 2;
  Make(plan);
  SetUpModem(false);
  Wait(2s);
  EXPECT_TRUE(Ringing());
  Wait(2 * kRingPeriod);
  EXPECT_FALSE(Ringing());
  EXPECT_EQ(report_.lines(), std::vector<std::string>{"call 1: end: not answered after 2 rings"});
  EXPECT_TRUE(line_->modem().rings() == 2);
}

TEST_F(LineTest, WithheldCarrierOnOneCallOnly) {
  CallPlan plan;
  plan.calls = 2;
  plan.no_carrier_calls = {1};
  Make(plan);
  SetUpModem(false);
  ASSERT_GE(SecondsToRing(5), 0);
  EXPECT_FALSE(AnswerCall());
  SetUpModem(true);
  EXPECT_EQ(report_.lines().back(), "call 1: end: the station hung up before the carrier came");
  ASSERT_GE(SecondsToRing(10), 0);
  EXPECT_TRUE(AnswerCall());
}

// The plan of each call is asked for when the call is due; until it is
// known the call waits, and its own settings then hold for that call.
TEST_F(LineTest, PlannedCallsWaitForTheirPlanAndFollowIt) {
  CallPlan plan;
  plan.calls = 3;
  std::map<int, PlannedCall> known;
  std::vector<int> asked;
  Make(plan, {}, {}, [&](int number) -> std::optional<PlannedCall> {
    asked.push_back(number);
    auto it = known.find(number);
    if (it == known.end())
      return std::nullopt;
    return it->second;
  });
  SetUpModem(false);
  EXPECT_EQ(SecondsToRing(20), -1) << "no plan for call 1 yet";
  EXPECT_FALSE(asked.empty());
  EXPECT_EQ(line_->NextDeadline(), std::nullopt) << "no deadline while waiting for the plan";
  PlannedCall first;
  first.withhold_carrier = true;
  known[1] = first;
  EXPECT_EQ(SecondsToRing(2), 1);
  EXPECT_FALSE(AnswerCall()) << "call 1's plan withholds the carrier";
  SetUpModem(true);
  EXPECT_EQ(report_.lines().back(), "call 1: end: the station hung up before the carrier came");

  known[2] = PlannedCall{};
  ASSERT_GE(SecondsToRing(10), 0);
  EXPECT_TRUE(AnswerCall()) << "call 2 has a carrier of its own";
  ShortExchange();
  Wait(1s);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 3), 0) << "not asked before call 2 ended";
  SetUpModem(true);
  EXPECT_EQ(report_.lines().back(), "call 2: end: the station hung up");

  PlannedCall bad;
  bad.error = "line 3 of the plan: unknown option --x";
  known[3] = bad;
  EXPECT_EQ(SecondsToRing(30), -1) << "a call that cannot be made is not made";
  EXPECT_EQ(report_.lines().back(), "call 3: not made: line 3 of the plan: unknown option --x");
  Wait(kFinishLinger);
  EXPECT_TRUE(line_->done());
}

// The station's connection ends during a call (a drop, or the station went
// away): the call ends, and the next rings only after the station is back
// and has set its modem up again.
TEST_F(LineTest, AfterTheStationIsGoneTheNextCallWaitsForItsSetUp) {
  CallPlan plan;
  plan.calls = 2;
  plan.between_calls = 2s;
  CentreSettings centre;
  centre.download = std::string(1000, 'x');
  centre.download_name = "DANE.ZIP";
  centre.drop_download = Fault{1, 1};
  Make(plan, {}, centre);
  SetUpModem(false);
  ASSERT_GE(SecondsToRing(5), 0);
  ASSERT_TRUE(AnswerCall());
  Wait(1s);
  line_->TakeToStation();
  EXPECT_EQ(Send("\x05").size(), 132u);
  EXPECT_FALSE(line_->drop_requested());
  Send("\x06");
  EXPECT_TRUE(line_->drop_requested()) << "download packet 1 was sent";
  line_->clear_drop_request();
  EXPECT_FALSE(line_->drop_requested());
  line_->StationGone();
  EXPECT_FALSE(Carrier());
  EXPECT_EQ(report_.lines().back(), "call 1: end: the station's connection ended");

  EXPECT_EQ(SecondsToRing(30), -1) << "nobody to answer until the station is back";
  SetUpModem(false);
  EXPECT_EQ(SecondsToRing(5), 2) << "ring_after from the set-up";
}

TEST_F(LineTest, SwitchedOffModemNeverRings) {
  CallPlan plan;
  plan.calls = 1;
  ModemSettings off;
  off.switched_off = true;
  Make(plan, off);
  SetUpModem(false);
  EXPECT_EQ(SecondsToRing(30), -1);
  EXPECT_EQ(line_->Status(), 0u);
  EXPECT_FALSE(line_->done());
}

TEST_F(LineTest, ModemOnlyNeverRings) {
  Make(CallPlan{});
  SetUpModem(false);
  EXPECT_EQ(SecondsToRing(30), -1);
  EXPECT_FALSE(line_->done());
}

// The benchmarks' times: each moment of a call from its first ring, in the
// order the call passes them, and only the station's answers to what the
// centre has just sent count as turnarounds.
TEST_F(LineTest, TheTimingLogHasTheCallsMomentsFromItsFirstRing) {
  CallPlan plan;
  plan.calls = 1;
  plan.ring_after = 2s;
  Make(plan);
  TimingLog timing((dir_.path() / "timing.txt").string());
  line_->set_timing(&timing);
  SetUpModem(false);
  Wait(2s);
  ASSERT_TRUE(Ringing());
  Wait(3s);
  ASSERT_TRUE(AnswerCall());
  line_->StationPurged();
  line_->StationPurged();           // only the first purge after the carrier counts
  line_->StationTurnaround(250us);  // no packet sent yet: not a turnaround
  ShortExchange();
  Wait(1s);
  SetUpModem(true);

  std::vector<std::string> moments;
  std::map<std::string, long> at;
  std::ifstream in(dir_.path() / "timing.txt");
  for (std::string word, kind, name; in >> word >> word >> kind >> name;) {
    long micros = 0;
    in >> micros;
    ASSERT_EQ(kind, "event") << name;
    moments.push_back(name);
    at[name] = micros;
  }
  EXPECT_EQ(moments,
            (std::vector<std::string>{"ring", "answer", "carrier", "purge", "enquiry", "request",
                                      "upload-start", "exchange-over", "hang-up"}));
  EXPECT_EQ(at["ring"], 0);
  EXPECT_EQ(at["answer"], 3'000'000) << "answered three seconds after the first ring";
  EXPECT_LE(at["carrier"], at["purge"]);
  EXPECT_LT(at["exchange-over"], at["hang-up"]);
}

}  // namespace
}  // namespace davrilon::linesim
