// The far end of the store's cable as a whole: the modem, the centre behind
// it, and the plan of calls (when the centre rings, how often, and for how
// long it lets the phone ring). Pure logic on a clock; the RFC 2217 server
// feeds it bytes and sends what it answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "linesim/centre.h"
#include "linesim/modem_emulator.h"
#include "linesim/sim_log.h"
#include "os/clock.h"

namespace davrilon::linesim {

// The caller gives up a call not answered within this many rings, and one
// answered whose carrier never comes after this long.
constexpr int kDefaultMaxRings = 15;
constexpr Millis kAnswerGiveUp{90'000};
// After the last call, the station gets this long to set its modem up again
// before the line counts as finished.
constexpr Millis kFinishLinger{10'000};

struct CallPlan {
  int calls = 0;               // 0: modem only, never rings
  Millis ring_after{2000};     // from the station's modem set-up (S0 written) to the first ring
  Millis between_calls{2000};  // from the end of a call to the next ring
  int max_rings = kDefaultMaxRings;
  std::set<int> no_carrier_calls;  // calls (from 1) whose carrier is withheld
};

// One call's own settings, from a plan that may be written as the calls go.
struct PlannedCall {
  CentreSettings centre;
  bool withhold_carrier = false;
  std::string error;  // not empty: the plan cannot be followed, and no more calls are made
};
// The settings of call `number` (from 1), asked for when it is due to ring;
// nothing while they are not known yet: the call waits for them.
using CallSource = std::function<std::optional<PlannedCall>(int number)>;

class Line : private ModemListener {
 public:
  // Without `source` every call is made with `centre`.
  Line(Clock& clock, SimLog& log, ModemSettings modem, CentreSettings centre, CallPlan plan,
       Report& report, CallSource source = {});

  void FromStation(std::string_view bytes);
  std::string TakeToStation() { return modem_.TakeToStation(); }
  void PurgeToStation() { modem_.PurgeToStation(); }
  std::uint32_t Status() const { return modem_.Status(); }
  void Poll();
  std::optional<TimePoint> NextDeadline() const;
  // The station's port closed (its connection ended). A call in progress
  // ends; the next one rings only after the station has set its modem up again.
  void StationGone();

  // Where the calls' times go (a paced line's benchmarks).
  void set_timing(TimingLog* timing) {
    timing_ = timing;
    centre_.set_timing(timing);
  }
  // The station had its receive side purged: the first thing it does once it
  // has noticed the carrier.
  void StationPurged();
  // The station's first byte came `length` after the last byte sent to it.
  void StationTurnaround(std::chrono::nanoseconds length) { centre_.StationTurnaround(length); }

  // The modem or the centre wants the connection to the station dropped.
  bool drop_requested() const { return modem_.drop_requested() || centre_.wants_drop(); }
  void clear_drop_request() {
    modem_.clear_drop_request();
    centre_.clear_drop();
  }
  // Every planned call has been made and has ended, and the station has set
  // its modem up again (or had kFinishLinger to do so).
  bool done() const;
  int calls_ended() const { return calls_ended_; }

  ModemEmulator& modem() { return modem_; }
  Centre& centre() { return centre_; }

 private:
  enum class Stage { kWaitingForSetUp, kWaitingToRing, kRinging, kAnswering, kConnected, kDone };

  void OnRegisterWritten(int reg, int value) override;
  void OnAnswering() override;
  void OnConnected() override;
  void OnDataFromStation(std::string_view bytes) override;
  void OnStationHungUp() override;

  void StartCall();
  void EndCall(const std::string& how);
  void Pump();

  Clock& clock_;
  SimLog& log_;
  Report& report_;
  CallPlan plan_;
  CallSource source_;
  bool withhold_always_;
  ModemEmulator modem_;
  Centre centre_;
  TimingLog* timing_ = nullptr;
  bool purge_noted_ = false;

  Stage stage_ = Stage::kWaitingForSetUp;
  int call_ = 0;
  int calls_ended_ = 0;
  TimePoint ring_at_{};
  TimePoint ring_started_{};
  TimePoint answered_at_{};
  TimePoint finished_at_{};
  bool set_up_after_last_ = false;
  bool awaiting_plan_ = false;  // the next call is due but its settings are not known yet
  bool station_gone_ = false;   // while the station's connection ends
};

}  // namespace davrilon::linesim
