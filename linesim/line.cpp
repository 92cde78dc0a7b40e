/*
 * Drives one simulated phone line as a stage machine. The station's bytes go through FromStation
 * into the modem emulator, which calls back through the ModemListener hooks (register written,
 * answering, connected, data, hung up) to move the stage. Poll advances the timers for ringing,
 * answer give-up and the next call. Each call passes from kWaitingForSetUp or kWaitingToRing
 * through kRinging, kAnswering and kConnected, and EndCall picks the next waiting stage or kDone.
 * Pump moves whatever the centre has produced to the modem after each input or poll, and
 * NextDeadline reports the earliest timer so the caller can sleep until then.
 */
#include "linesim/line.h"

namespace davrilon::linesim {

Line::Line(Clock& clock, SimLog& log, ModemSettings modem, CentreSettings centre, CallPlan plan,
           Report& report, CallSource source)
    : clock_(clock),
      log_(log),
      report_(report),
      plan_(std::move(plan)),
      source_(std::move(source)),
      withhold_always_(modem.withhold_carrier),
      modem_(clock, log, modem),
      centre_(clock, log, std::move(centre), report) {
  // The modem must have this line as its listener before any byte arrives; without it no register
  // write, answer or hang-up would reach the stage machine.
  modem_.set_listener(this);
  // With no calls planned the line sits in kDone from the start, but done() still stays false
  // because it requires calls > 0, so a modem-only run never finishes by itself.
  if (plan_.calls == 0)
    stage_ = Stage::kDone;
}

void Line::FromStation(std::string_view bytes) {
  modem_.FromStation(bytes);
  // Pump after every input so a reply the centre produced while handling these bytes goes to the
  // station at once, not at the next Poll.
  Pump();
}

void Line::StationGone() {
  // station_gone_ is true only for the duration of modem_.StationGone(), so a hang-up reported
  // from inside that call is worded as the connection ending rather than the station hanging up.
  station_gone_ = true;
  modem_.StationGone();
  station_gone_ = false;
  // A call already scheduled, possibly just now by EndCall through the hang-up, is held back until
  // the station's next S0 write, since nobody is left to answer it.
  if (stage_ == Stage::kWaitingToRing) {
    stage_ = Stage::kWaitingForSetUp;
    log_.Line("line: the station is gone; call " + std::to_string(call_ + 1) +
              " rings after its modem set-up");
  }
  Pump();
}

bool Line::done() const {
  // Finished only once the last call has ended and either the station rewrote S0 after it or
  // kFinishLinger (10 s) has passed since finished_at_.
  return plan_.calls > 0 && stage_ == Stage::kDone &&
         (set_up_after_last_ || clock_.Monotonic() >= finished_at_ + kFinishLinger);
}

void Line::OnRegisterWritten(int reg, int /*value*/) {
  // Only writes to the auto-answer register count as the station's set-up; any other S register is
  // ignored here.
  if (reg != kRegAutoAnswerRings)
    return;
  if (stage_ == Stage::kDone && plan_.calls > 0 && !set_up_after_last_) {
    set_up_after_last_ = true;
    log_.Line("line: the station set its modem up again after the last call");
  }
  if (stage_ != Stage::kWaitingForSetUp)
    return;
  // Example: S0 written at t = 5 s with ring_after of 2 s schedules the ring for t = 7 s, and Poll
  // then calls StartCall.
  ring_at_ = clock_.Monotonic() + plan_.ring_after;
  stage_ = Stage::kWaitingToRing;
  log_.Line("line: the station's modem is set up; call " + std::to_string(call_ + 1) +
            " rings in " + std::to_string(plan_.ring_after.count()) + " ms");
}

void Line::StartCall() {
  // Call numbers in no_carrier_calls count from 1, so the coming call's number is call_ + 1 before
  // the increment below.
  bool withhold = withhold_always_ || plan_.no_carrier_calls.count(call_ + 1) > 0;
  if (source_) {
    std::optional<PlannedCall> planned = source_(call_ + 1);
    if (!planned) {
      // The source is asked again on each Poll while the plan is missing; the flag keeps the
      // waiting message to one log line per call.
      if (!awaiting_plan_)
        log_.Line("line: call " + std::to_string(call_ + 1) + " waits for its plan");
      awaiting_plan_ = true;
      return;
    }
    awaiting_plan_ = false;
    if (!planned->error.empty()) {
      log_.Line("line: call " + std::to_string(call_ + 1) + " not made: " + planned->error);
      report_.Add("call " + std::to_string(call_ + 1) + ": not made: " + planned->error);
      // A plan error stops every further call, not just this one; call_ is not advanced, so the
      // unmade call is not counted as made.
      stage_ = Stage::kDone;
      finished_at_ = clock_.Monotonic();
      return;
    }
    ++call_;
    centre_.BeginCall(call_, std::move(planned->centre));
    // The OR means the per-call plan can only add a withheld carrier, never restore one withheld
    // by the settings or no_carrier_calls.
    withhold = withhold || planned->withhold_carrier;
  } else {
    ++call_;
    centre_.BeginCall(call_);
  }
  modem_.set_withhold_carrier(withhold);
  stage_ = Stage::kRinging;
  ring_started_ = clock_.Monotonic();
  purge_noted_ = false;
  if (timing_ != nullptr)
    timing_->CallStarts(call_, ring_started_);
  log_.Line("line: call " + std::to_string(call_) + " of " + std::to_string(plan_.calls) +
            " rings");
  modem_.StartRinging();
}

void Line::OnAnswering() {
  // An answer outside a ringing call is ignored, so a stray callback cannot restart the answer
  // timer.
  if (stage_ != Stage::kRinging)
    return;
  stage_ = Stage::kAnswering;
  answered_at_ = clock_.Monotonic();
  if (timing_ != nullptr)
    timing_->Event("answer", answered_at_);
}

void Line::OnConnected() {
  if (stage_ != Stage::kAnswering)
    return;
  stage_ = Stage::kConnected;
  if (timing_ != nullptr)
    timing_->Event("carrier", clock_.Monotonic());
  centre_.OnConnected();
}

void Line::StationPurged() {
  // Only the first purge after the carrier is recorded; purge_noted_ is reset by each StartCall.
  if (stage_ != Stage::kConnected || purge_noted_ || timing_ == nullptr)
    return;
  purge_noted_ = true;
  timing_->Event("purge", clock_.Monotonic());
}

void Line::OnDataFromStation(std::string_view bytes) {
  // Data arriving before the carrier or after the call ended is dropped, not passed to the centre.
  if (stage_ == Stage::kConnected)
    centre_.OnBytes(bytes);
}

void Line::OnStationHungUp() {
  // A hang-up while ringing or between calls ends nothing; only an answered or connected call is
  // ended.
  if (stage_ == Stage::kAnswering) {
    EndCall(station_gone_ ? "the station's connection ended before the carrier came"
                          : "the station hung up before the carrier came");
  } else if (stage_ == Stage::kConnected) {
    if (timing_ != nullptr)
      timing_->Event("hang-up", clock_.Monotonic());
    EndCall(station_gone_ ? "the station's connection ended" : "the station hung up");
  }
}

void Line::EndCall(const std::string& how) {
  centre_.EndCall(how);
  ++calls_ended_;
  // Example: with calls = 2, call_ is 1 after the first call, so the next ring is due
  // between_calls later; after the second the stage becomes kDone.
  if (call_ < plan_.calls) {
    stage_ = Stage::kWaitingToRing;
    ring_at_ = clock_.Monotonic() + plan_.between_calls;
  } else {
    stage_ = Stage::kDone;
    finished_at_ = clock_.Monotonic();
    log_.Line("line: all " + std::to_string(plan_.calls) + " call(s) made");
  }
}

void Line::Pump() {
  std::string out = centre_.TakeOutput();
  if (out.empty())
    return;
  // Centre output is accepted only while the modem is in data mode; otherwise it is discarded and
  // logged, not kept for later.
  if (!modem_.FromFarEnd(out))
    log_.Line("line: " + std::to_string(out.size()) +
              " byte(s) from the centre lost: no data mode");
}

void Line::Poll() {
  TimePoint now = clock_.Monotonic();
  if (stage_ == Stage::kWaitingToRing && now >= ring_at_)
    StartCall();
  // Example: max_rings 2 gives up at ring_started_ + 2 × kRingPeriod, as the two-ring test
  // expects.
  if (stage_ == Stage::kRinging && now >= ring_started_ + plan_.max_rings * kRingPeriod) {
    modem_.StopRinging();
    EndCall("not answered after " + std::to_string(plan_.max_rings) + " rings");
  }
  if (stage_ == Stage::kAnswering && now >= answered_at_ + kAnswerGiveUp) {
    modem_.DropCarrier();
    EndCall("no carrier; the caller gave up");
  }
  // The modem is polled after the line's own timeouts; its callbacks may move the stage to
  // kConnected or end the call before the centre is checked below.
  modem_.Poll();
  if (stage_ == Stage::kConnected) {
    centre_.Poll();
    if (centre_.wants_hang_up()) {
      std::string reason = centre_.give_up_reason();
      modem_.DropCarrier();
      EndCall("the centre hung up: " + reason);
    }
  }
  Pump();
}

std::optional<TimePoint> Line::NextDeadline() const {
  std::optional<TimePoint> next = modem_.NextDeadline();
  auto consider = [&](std::optional<TimePoint> t) {
    if (t && (!next || *t < *next))
      next = t;
  };
  switch (stage_) {
    case Stage::kWaitingToRing:
      // A call waiting for its plan is looked at again on the loop's own pace.
      if (!awaiting_plan_)
        consider(ring_at_);
      break;
    case Stage::kRinging:
      consider(ring_started_ + plan_.max_rings * kRingPeriod);
      break;
    case Stage::kAnswering:
      consider(answered_at_ + kAnswerGiveUp);
      break;
    case Stage::kConnected:
      consider(centre_.NextDeadline());
      break;
    case Stage::kDone:
      // Once the station has set up again after the last call, done() is already true and needs no
      // timer.
      if (plan_.calls > 0 && !set_up_after_last_)
        consider(finished_at_ + kFinishLinger);
      break;
    case Stage::kWaitingForSetUp:
      // Waiting for set-up has no timer; only the station's S0 write moves it on.
      break;
  }
  return next;
}

}  // namespace davrilon::linesim
