/*
 * Emulates a Hayes-style modem facing the station: bytes from the station are either AT command
 * characters, assembled into lines and run one command at a time, or data passed to the listener
 * while online. A state machine (idle, answering, online, online command) moves on ATA, the
 * carrier delay, a guarded "+++" escape, ATO and hang-ups, and notifies the ModemListener at each
 * step. Echoes, result codes, RING messages and far-end data all collect in to_station_, which the
 * caller drains with TakeToStation. Rings, carrier arrival and escape completion are produced only
 * in Poll or when bytes arrive, so Poll must be called regularly.
 */
#include "linesim/modem_emulator.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace davrilon::linesim {
namespace {

// Power-on values of the S registers that mean something here.
constexpr int kDefaultEscapeChar = '+';
constexpr int kDefaultCr = 13;
constexpr int kDefaultLf = 10;
constexpr int kDefaultBackspace = 8;
constexpr int kRegCr = 3;
constexpr int kRegLf = 4;
constexpr int kRegBackspace = 5;
constexpr int kRegCarrierWait = 7;  // seconds; kept for queries only
constexpr int kDefaultCarrierWait = 50;
constexpr int kMaxRegisterValue = 255;
constexpr int kEscapeDisabledAbove = 127;  // S2 above this switches the escape off

constexpr const char* kConnectText = "CONNECT 115200";
constexpr const char* kIdentification = "DAVRILON line simulator";

}  // namespace

ModemEmulator::ModemEmulator(Clock& clock, SimLog& log, ModemSettings settings)
    : clock_(clock), log_(log), settings_(settings) {
  ResetProfile();
  // Backdating the last data and plus times by one guard time starts the emulator as if the line
  // had already been silent that long.
  last_data_ = clock_.Monotonic() - GuardTime();
  last_plus_ = last_data_;
}

void ModemEmulator::ResetProfile() {
  echo_ = true;
  verbose_ = true;
  quiet_ = false;
  registers_.fill(0);
  registers_[kRegAutoAnswerRings] = 0;
  registers_[kRegEscapeChar] = kDefaultEscapeChar;
  registers_[kRegCr] = kDefaultCr;
  registers_[kRegLf] = kDefaultLf;
  registers_[kRegBackspace] = kDefaultBackspace;
  registers_[kRegCarrierWait] = kDefaultCarrierWait;
  // The setting is converted to whole guard units and clamped to 0–255 to fit an S register;
  // GuardTime converts back, so any remainder below one unit is lost.
  auto steps = settings_.guard_time / kGuardUnit;
  registers_[kRegGuardTime] =
      static_cast<int>(std::clamp<decltype(steps)>(steps, 0, kMaxRegisterValue));
}

Millis ModemEmulator::GuardTime() const {
  return kGuardUnit * registers_[kRegGuardTime];
}

void ModemEmulator::FromStation(std::string_view bytes) {
  if (settings_.switched_off)
    return;
  TimePoint now = clock_.Monotonic();
  std::string data;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    // The guard time after "+++" may run out just as the next command comes:
    // the escape is complete first, so the command is taken as a command.
    CompleteEscapeIfDue(now);
    if (state_ == State::kOnline) {
      DataByte(byte, now);
      // Online bytes, the escape pluses included, are forwarded in one OnDataFromStation per call;
      // the escape only takes effect after its trailing guard time.
      data.push_back(c);
    } else {
      CommandByte(byte);
    }
  }
  if (!data.empty() && listener_ != nullptr)
    listener_->OnDataFromStation(data);
}

void ModemEmulator::DataByte(unsigned char byte, TimePoint now) {
  int escape = registers_[kRegEscapeChar];
  Millis guard = GuardTime();
  if (escape <= kEscapeDisabledAbove && byte == escape) {
    // With guard G, a '+' after G of silence sets pluses_ to 1, and two more each within G of the
    // previous make 3; any other byte resets the count, and a late '+' restarts it at 1.
    if (pluses_ > 0 && pluses_ < 3 && now - last_plus_ <= guard) {
      ++pluses_;
    } else {
      // A first escape character counts only after the guard time of silence.
      pluses_ = now - last_data_ >= guard ? 1 : 0;
    }
    last_plus_ = now;
  } else {
    pluses_ = 0;
  }
  last_data_ = now;
}

void ModemEmulator::CommandByte(unsigned char byte) {
  if (state_ == State::kAnswering) {
    // As on a real modem, any character while the call is being answered aborts it.
    log_.Line("modem: " + SimLog::DescribeByte(byte) + " from the station aborts the answer");
    HangUpByStation("answer aborted");
    Send(Result::kNoCarrier);
    return;
  }
  // Echo comes before the carriage return check, so the CR itself is echoed too.
  if (echo_)
    to_station_.push_back(static_cast<char>(byte));
  if (byte == registers_[kRegCr]) {
    if (in_line_) {
      std::string body = line_;
      in_line_ = false;
      line_.clear();
      ExecuteLine(body);
    }
    // A CR outside an AT line is echoed but runs nothing, and it forgets any half-seen 'A'.
    saw_a_ = false;
    return;
  }
  if (byte == registers_[kRegLf])
    return;
  if (byte == registers_[kRegBackspace]) {
    if (in_line_ && !line_.empty())
      line_.pop_back();
    return;
  }
  if (!in_line_) {
    // Everything before "AT" is ignored (a stray "+++" in command mode, say).
    if (byte == 'A' || byte == 'a') {
      saw_a_ = true;
    } else if (saw_a_ && (byte == 'T' || byte == 't')) {
      in_line_ = true;
      line_.clear();
      saw_a_ = false;
    } else {
      saw_a_ = false;
    }
    return;
  }
  // Characters past kMaxCommandLine are dropped, but the line still grows one past that limit,
  // which ExecuteLine takes as the sign to answer ERROR.
  if (line_.size() <= kMaxCommandLine)
    line_.push_back(static_cast<char>(byte));
}

// The rest of a command line, upper-cased, read one command at a time.
class ModemEmulator::CommandLine {
 public:
  explicit CommandLine(const std::string& body) : text_(body) {
    for (char& c : text_)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  bool AtEnd() const { return at_ >= text_.size(); }
  char Take() { return text_[at_++]; }
  // Takes `c` when it comes next.
  bool TakeIf(char c) {
    if (AtEnd() || text_[at_] != c)
      return false;
    ++at_;
    return true;
  }
  bool LetterNext() const {
    return !AtEnd() && std::isalpha(static_cast<unsigned char>(text_[at_])) != 0;
  }
  // The decimal number that comes next (capped), or `absent` when none does.
  int Number(int absent) {
    if (AtEnd() || !std::isdigit(static_cast<unsigned char>(text_[at_])))
      return absent;
    int value = 0;
    while (!AtEnd() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
      // Capping at each digit keeps long digit runs from overflowing int; e.g. S9999999=1 reads
      // 100000 and then fails the register range check.
      value = std::min(value * 10 + (text_[at_] - '0'), kLargestNumber);
      ++at_;
    }
    return value;
  }
  std::size_t size() const { return text_.size(); }

 private:
  static constexpr int kLargestNumber = 100000;
  std::string text_;
  std::size_t at_ = 0;
};

void ModemEmulator::ExecuteLine(const std::string& body) {
  ++command_lines_;
  log_.Line("modem: command AT" + SimLog::Printable(body));
  CommandLine line(body);
  // A line that was cut short is refused whole, without running any of its commands.
  Step step = line.size() > kMaxCommandLine ? Step::kError : Step::kNext;
  // Commands run left to right until one fails or gives its own result; e.g. ATE0S0=0 turns echo
  // off, writes S0 and then sends a single OK.
  while (step == Step::kNext && !line.AtEnd())
    step = Command(line.Take(), line);
  if (step == Step::kError) {
    log_.Line("modem: ERROR for AT" + SimLog::Printable(body));
    Send(Result::kError);
  } else if (step == Step::kNext) {
    Send(Result::kOk);
  }
  // The drop fires once, on the configured command line number, counting every line, including
  // those that failed.
  if (settings_.drop_after_commands > 0 && command_lines_ == settings_.drop_after_commands) {
    log_.Line("modem: command line " + std::to_string(command_lines_) +
              ": dropping the connection");
    drop_requested_ = true;
  }
}

ModemEmulator::Step ModemEmulator::Command(char command, CommandLine& line) {
  switch (command) {
    case ' ':
      return Step::kNext;
    case 'A':
      if (state_ != State::kIdle)
        return Step::kError;
      Answer();
      return Step::kResultGiven;
    case 'E':
      return Switch(line, echo_);
    case 'Q':
      return Switch(line, quiet_);
    case 'V':
      return Switch(line, verbose_);
    case 'H': {
      // ATH and ATH0 go on hook, ATH1 is accepted and does nothing, and larger numbers are an
      // error.
      const int n = line.Number(0);
      if (n == 0)
        HangUpByStation("ATH0");
      return n <= 1 ? Step::kNext : Step::kError;
    }
    case 'I':
      line.Number(0);
      if (!quiet_)
        to_station_ += std::string("\r\n") + kIdentification + "\r\n";
      return Step::kNext;
    case 'B':
    case 'C':
    case 'L':
    case 'M':
    case 'N':
    case 'P':
    case 'T':
    case 'W':
    case 'X':
    case 'Y':
      // Speaker, dialling method, result-code set and the like: nothing to simulate.
      line.Number(0);
      return Step::kNext;
    case '&':
      if (!line.LetterNext())
        return Step::kError;
      // An & command takes one letter and an optional number, both ignored.
      line.Take();
      line.Number(0);
      return Step::kNext;
    case 'O':
      line.Number(0);
      return BackOnline();
    case 'S':
      return Register(line);
    case 'Z':
      line.Number(0);
      // ATZ hangs up any call before the reset, which also restores S0 to 0 and the guard time
      // from the settings.
      HangUpByStation("ATZ");
      ResetProfile();
      return Step::kNext;
    case 'D':  // dialling out is not what this line is for
    default:
      return Step::kError;
  }
}

// E, Q, V: 0 or 1 (none is 0) switches the setting off or on.
ModemEmulator::Step ModemEmulator::Switch(CommandLine& line, bool& setting) {
  const int n = line.Number(0);
  if (n > 1)
    return Step::kError;
  setting = n == 1;
  return Step::kNext;
}

// O: from the command state of a call back to its data.
ModemEmulator::Step ModemEmulator::BackOnline() {
  if (state_ != State::kOnlineCommand)
    return Step::kError;
  state_ = State::kOnline;
  last_data_ = clock_.Monotonic();
  pluses_ = 0;
  log_.Line("modem: back to data mode");
  Send(Result::kConnect);
  return Step::kResultGiven;
}

// Sn=v writes register n, Sn? reads it.
ModemEmulator::Step ModemEmulator::Register(CommandLine& line) {
  const int reg = line.Number(-1);
  // Checking AtEnd after the number rejects a bare S or S7 with nothing after it.
  if (reg < 0 || reg >= kRegisterCount || line.AtEnd())
    return Step::kError;
  if (line.TakeIf('=')) {
    const int value = line.Number(-1);
    if (value < 0 || value > kMaxRegisterValue)
      return Step::kError;
    registers_[static_cast<std::size_t>(reg)] = value;
    // Every successful write notifies the listener, even one that rewrites the same value; Line
    // treats an S0 write as the station's set-up.
    if (listener_ != nullptr)
      listener_->OnRegisterWritten(reg, value);
    return Step::kNext;
  }
  if (line.TakeIf('?')) {
    char text[16];
    // Example: ATS7? at power-on gives CR LF, then 050, then CR LF; values are zero-padded to
    // three digits.
    std::snprintf(text, sizeof text, "\r\n%03d\r\n", registers_[static_cast<std::size_t>(reg)]);
    if (!quiet_)
      to_station_ += text;
    return Step::kNext;
  }
  return Step::kError;
}

void ModemEmulator::Answer() {
  // ATA with no ringing call replies NO CARRIER, and Command returns kResultGiven, so no OK
  // follows.
  if (!ringing_) {
    log_.Line("modem: answer with no call: NO CARRIER");
    Send(Result::kNoCarrier);
    return;
  }
  ringing_ = false;
  state_ = State::kAnswering;
  answered_at_ = clock_.Monotonic();
  log_.Line("modem: off hook, answering after " + std::to_string(rings_) + " ring(s)" +
            (settings_.withhold_carrier ? "; the carrier will not come" : ""));
  if (listener_ != nullptr)
    listener_->OnAnswering();
}

void ModemEmulator::HangUpByStation(const char* why) {
  // Going on hook while idle is silent and does not notify the listener, so a repeated ATH0 or ATZ
  // cannot end a call twice.
  if (state_ == State::kIdle)
    return;
  log_.Line(std::string("modem: on hook (") + why + ")");
  state_ = State::kIdle;
  pluses_ = 0;
  if (listener_ != nullptr)
    listener_->OnStationHungUp();
}

void ModemEmulator::DropCarrier() {
  // Unlike HangUpByStation, this does not notify the listener; Line calls it and then ends the
  // call itself.
  if (state_ == State::kIdle)
    return;
  log_.Line("modem: the far end hung up: NO CARRIER");
  state_ = State::kIdle;
  pluses_ = 0;
  Send(Result::kNoCarrier);
}

void ModemEmulator::StartRinging() {
  if (settings_.switched_off) {
    log_.Line("modem: switched off, the call does not ring");
    return;
  }
  ringing_ = true;
  ring_start_ = clock_.Monotonic();
  rings_ = 0;
  // Polling at once sends the first RING immediately, since ring 1 counts as begun at ring_start_.
  Poll();
}

void ModemEmulator::StopRinging() {
  if (!ringing_)
    return;
  ringing_ = false;
  log_.Line("modem: the caller gave up after " + std::to_string(rings_) + " ring(s)");
}

void ModemEmulator::Send(Result result) {
  // ATQ1 suppresses every result code, RING and CONNECT included.
  if (quiet_)
    return;
  // Both tables are indexed by the Result value, so their order must match the enum's.
  static constexpr const char* kTexts[] = {"OK", kConnectText, "RING", "NO CARRIER", "ERROR"};
  static constexpr const char* kCodes[] = {"0", "1", "2", "3", "4"};
  auto index = static_cast<std::size_t>(result);
  if (verbose_) {
    to_station_ += std::string("\r\n") + kTexts[index] + "\r\n";
  } else {
    to_station_ += std::string(kCodes[index]) + "\r";
  }
}

bool ModemEmulator::FromFarEnd(std::string_view bytes) {
  if (state_ != State::kOnline)
    return false;
  to_station_.append(bytes);
  return true;
}

std::string ModemEmulator::TakeToStation() {
  std::string out;
  out.swap(to_station_);
  return out;
}

void ModemEmulator::Poll() {
  if (settings_.switched_off)
    return;
  TimePoint now = clock_.Monotonic();
  if (ringing_) {
    // Ring n begins at ring_start_ + (n − 1) × kRingPeriod; at 1.5 periods begun is 2, and the
    // loop catches up on any rings missed between polls.
    auto begun = static_cast<int>((now - ring_start_) / kRingPeriod) + 1;
    while (rings_ < begun) {
      ++rings_;
      log_.Line("modem: RING " + std::to_string(rings_));
      Send(Result::kRing);
    }
    int auto_answer = registers_[kRegAutoAnswerRings];
    // Auto-answer uses S0 as the ring count; 0, as ATS0=0 sets, switches it off.
    if (auto_answer > 0 && rings_ >= auto_answer && state_ == State::kIdle) {
      log_.Line("modem: automatic answer");
      Answer();
    }
  }
  // With the carrier withheld the modem stays answering until the station aborts or Line gives up
  // after kAnswerGiveUp.
  if (state_ == State::kAnswering && !settings_.withhold_carrier &&
      now - answered_at_ >= settings_.carrier_delay) {
    state_ = State::kOnline;
    last_data_ = now;
    pluses_ = 0;
    log_.Line("modem: carrier up, data mode");
    Send(Result::kConnect);
    if (listener_ != nullptr)
      listener_->OnConnected();
  }
  // Checking the escape on each poll lets "+++" complete after its guard time even when no further
  // byte arrives.
  CompleteEscapeIfDue(now);
}

void ModemEmulator::CompleteEscapeIfDue(TimePoint now) {
  if (state_ == State::kOnline && pluses_ == 3 && now - last_plus_ >= GuardTime()) {
    state_ = State::kOnlineCommand;
    pluses_ = 0;
    log_.Line("modem: \"+++\" with its guard time: command mode, carrier kept");
    Send(Result::kOk);
  }
}

std::optional<TimePoint> ModemEmulator::NextDeadline() const {
  if (settings_.switched_off)
    return std::nullopt;
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint t) {
    if (!next || t < *next)
      next = t;
  };
  if (ringing_) {
    auto elapsed = clock_.Monotonic() - ring_start_;
    auto periods = elapsed / kRingPeriod;
    TimePoint period_start = ring_start_ + periods * kRingPeriod;
    // The deadline is the end of the current ring-on phase or the start of the next ring, so the
    // ring bit in Status changes on time.
    consider(elapsed % kRingPeriod < kRingOn ? period_start + kRingOn : period_start + kRingPeriod);
  }
  if (state_ == State::kAnswering && !settings_.withhold_carrier)
    consider(answered_at_ + settings_.carrier_delay);
  if (state_ == State::kOnline && pluses_ == 3)
    consider(last_plus_ + GuardTime());
  return next;
}

std::uint32_t ModemEmulator::Status() const {
  if (settings_.switched_off)
    return 0;
  std::uint32_t word = kLineCts | kLineDsr;
  // The ring bit is set only during the first kRingOn of each ring period, which gives the on/off
  // cadence.
  if (ringing_ && (clock_.Monotonic() - ring_start_) % kRingPeriod < kRingOn)
    word |= kLineRing;
  // Carrier stays up in online-command mode, since the escape keeps the call.
  if (state_ == State::kOnline || state_ == State::kOnlineCommand)
    word |= kLineCarrier;
  return word;
}

}  // namespace davrilon::linesim
