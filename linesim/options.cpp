/*
 * Turns the simulator's arguments into SimOptions, and each line of a call plan into CallOptions
 * for one call. MakeTable builds a name-to-handler table whose handlers write straight into a
 * SimOptions and a separate --send-name slot, and Apply walks the arguments through it, stopping
 * at the first error. ParseOptions then names the download and checks the text fields against
 * their block widths; ParseCallLine does the same for one plan line, starting from the command
 * line's options with their faults and withheld carrier cleared. Reading download files is left to
 * LoadDownload and LoadCallDownload, which callers run separately.
 */
#include "linesim/options.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace davrilon::linesim {
namespace {

// A day in seconds: the largest value any SEC option accepts.
constexpr double kMaxSeconds = 86'400;
constexpr std::size_t kMaxDownloadName = kLastShortPosition - kPosDownloadName;  // '#' at 131
constexpr std::size_t kMaxPrezesParams = kLastShortPosition - kPosPrezesParams;
constexpr std::size_t kMaxOtherParams = kLastShortPosition - kPosOtherParams;
constexpr int kMaxCount = 99;         // a two-character field
constexpr int kMinUploadBlocks = -9;  // "-9" still fits two characters
// Downloads larger than the largest signed 32-bit value are refused.
constexpr std::int64_t kMaxDownloadBytes = std::numeric_limits<std::int32_t>::max();

// Accepts only a decimal integer that covers the whole text and lies in [low, high] inclusive;
// std::from_chars takes no leading blank or '+', so " 5", "+5", "5x" and "" all give nullopt, as
// does a value that overflows long long.
std::optional<long long> Integer(const std::string& text, long long low, long long high) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

// Parses a non-negative number of seconds up to a day and rounds it to whole milliseconds, e.g.
// "2.5" gives 2500 ms and "0.0004" gives 0 ms. The stream must reach its end, so trailing text or
// a trailing blank fails, and empty text fails because the extraction fails.
std::optional<Millis> Seconds(const std::string& text) {
  std::istringstream in(text);
  double seconds = -1;
  in >> seconds;
  if (!in || !in.eof() || !(seconds >= 0) || seconds > kMaxSeconds)
    return std::nullopt;
  return Millis(static_cast<long long>(std::llround(seconds * 1000)));
}

// "K" or "K:T".
std::optional<Fault> ParseFault(const std::string& text, bool times_required) {
  // Splits at the first colon: "3:2" gives packet 3 and times 2, "3" keeps Fault's own times
  // unless times_required refuses it, and "3:" or "3:0" fail on the times range.
  auto colon = text.find(':');
  if (colon == std::string::npos && times_required)
    return std::nullopt;
  auto packet = Integer(text.substr(0, colon), 0, 1'000'000);
  if (!packet)
    return std::nullopt;
  Fault fault;
  fault.packet = static_cast<int>(*packet);
  if (colon != std::string::npos) {
    auto times = Integer(text.substr(colon + 1), 1, 1000);
    if (!times)
      return std::nullopt;
    fault.times = static_cast<int>(*times);
  }
  return fault;
}

}  // namespace

// The help text is written by hand; the options actually accepted are those in MakeTable.
const char* UsageText() {
  return R"(usage: davrilon-sim [options]
A Hayes modem with the head office behind it, served over RFC 2217 on 127.0.0.1.
  --listen 127.0.0.1:PORT   port to listen on (default 0: any free port)
  --port-file PATH          write the bound port number there
  --report PATH             plain-text report of every call
  --store-dir DIR           where uploads are stored (default .)
  --log PATH                the simulator's log (default stderr)
  --baud RATE               the line's pace both ways, 8N1 (default 0: as fast as it goes)
  --timing PATH             the times of every call: its moments from the first ring,
                            the station's turnarounds, the transfers (for benchmarks)
modem:
  --modem-off               status word 0, no answers
  --carrier-delay SEC       from the answer to the carrier (default 1)
  --no-carrier              the carrier never comes
  --no-carrier-call K       the carrier never comes on call K (repeatable)
  --drop-after-commands K   drop the connection after the K-th command line
  --guard-time SEC          the escape's guard time (default 1)
calls:
  --calls N                 calls to make (default 0: modem only)
  --ring-after SEC          first ring after the station's modem set-up (default 2)
  --between-calls SEC       from the end of a call to the next ring (default 2)
  --max-rings N             rings before the caller gives up (default 15)
  --hangup-wait SEC         how long the centre waits for the station to hang up (default 10)
  --exit-after-calls        exit 0 when every call is done
download:
  --send FILE [--send-name NAME] [--size-before N]
  --blocks-per-packet N     IlePaczekNaSklep (default 4)
  --upload-blocks N         IlePaczekZeSklepu (default 1; any value from -9 to 99)
request:
  --request NAME [--params TEXT]   a Prezes request when NAME contains PREZES.PC;
                            without --request the request names no file
faults (packet K: 0 is the header block, 1 the first data packet; T times, default 1):
  --corrupt-block K[:T]  --wrong-number K[:T]  --short-packet K[:T]
  --silent-after K[:T]      leave the next T requests after packet K's ACK unanswered
  --nak-upload K:T  --silent-upload K:T
  --drop-download K         drop the connection right after sending download packet K
  --drop-upload K           drop the connection instead of answering upload packet K
  --faults-on-call K        the faults act on call K only (default: on every call)
plan:
  --call-plan FILE          call K takes its own options from line K of FILE: --send,
                            --send-name, --size-before, --blocks-per-packet, --upload-blocks,
                            --request, --params, the faults above and --no-carrier, separated
                            by blanks. A line starts from the command line's download and
                            request, without its faults. Call K rings only once line K is
                            complete, so the lines may be written as the calls go. Needs --calls.
)";
}

namespace {

using Handler = std::function<bool(const std::string&)>;

// The options with a value and the flags, each writing into `o`.
struct OptionTable {
  // Options that take the next argument as their value; each handler returns false for a bad
  // value.
  std::map<std::string, Handler> with_value;
  // Options without a value; meeting one sets its bool to true, and nothing here sets one back to
  // false.
  std::map<std::string, bool*> flags;
};

// Every handler holds references to o and send_name, so the table must be used only while both
// live. The four factories below build handlers that write their target only on a good value and
// report whether it was good.
OptionTable MakeTable(SimOptions& o, std::optional<std::string>& send_name) {
  auto seconds = [](Millis& into) {
    return [&into](const std::string& v) {
      auto s = Seconds(v);
      if (s)
        into = *s;
      return s.has_value();
    };
  };
  auto integer = [](int& into, long long low, long long high) {
    return [&into, low, high](const std::string& v) {
      auto n = Integer(v, low, high);
      if (n)
        into = static_cast<int>(*n);
      return n.has_value();
    };
  };
  auto text = [](std::string& into) {
    return [&into](const std::string& v) {
      into = v;
      return true;
    };
  };
  auto fault = [](Fault& into, bool times_required) {
    return [&into, times_required](const std::string& v) {
      auto f = ParseFault(v, times_required);
      if (f)
        into = *f;
      return f.has_value();
    };
  };
  OptionTable table;
  table.with_value = {
      {"--listen",
       [&o](const std::string& v) {
         auto colon = v.rfind(':');
         std::string host = colon == std::string::npos ? "127.0.0.1" : v.substr(0, colon);
         if (host != "127.0.0.1" && host != "localhost")
           return false;
         auto port = Integer(v.substr(colon == std::string::npos ? 0 : colon + 1), 0, 65535);
         if (port)
           o.port = static_cast<std::uint16_t>(*port);
         return port.has_value();
       }},
      {"--port-file", text(o.port_file)},
      {"--report", text(o.report)},
      {"--store-dir",
       [&o](const std::string& v) {
         // Stored before the check, so an empty value is written and then reported as bad;
         // --call-plan and --send work the same way.
         o.centre.store_dir = v;
         return !v.empty();
       }},
      {"--log", text(o.log)},
      {"--timing", text(o.timing)},
      {"--baud",
       [&o](const std::string& v) {
         auto n = Integer(v, 1, kMaxBaud);
         if (n)
           o.baud = static_cast<std::uint32_t>(*n);
         return n.has_value();
       }},
      {"--carrier-delay", seconds(o.modem.carrier_delay)},
      {"--no-carrier-call",
       [&o](const std::string& v) {
         auto n = Integer(v, 1, 1'000'000);
         if (n)
           o.plan.no_carrier_calls.insert(static_cast<int>(*n));
         return n.has_value();
       }},
      {"--drop-after-commands", integer(o.modem.drop_after_commands, 1, 1'000'000)},
      {"--guard-time", seconds(o.modem.guard_time)},
      {"--calls", integer(o.plan.calls, 0, 1'000'000)},
      {"--ring-after", seconds(o.plan.ring_after)},
      {"--between-calls", seconds(o.plan.between_calls)},
      {"--max-rings", integer(o.plan.max_rings, 1, 1000)},
      {"--hangup-wait", seconds(o.centre.hangup_wait)},
      {"--call-plan",
       [&o](const std::string& v) {
         o.call_plan = v;
         return !v.empty();
       }},
      {"--send",
       [&o](const std::string& v) {
         o.send_file = v;
         return !v.empty();
       }},
      {"--send-name",
       [&send_name](const std::string& v) {
         // Kept apart from o because it becomes the download's name only once it is known whether
         // --send was given; an empty name passes here and is refused later.
         send_name = v;
         return true;
       }},
      {"--size-before",
       [&o](const std::string& v) {
         // Any signed 32-bit value, negatives included.
         auto n = Integer(v, std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::max());
         if (n)
           o.centre.size_before = *n;
         return n.has_value();
       }},
      {"--blocks-per-packet", integer(o.centre.blocks_per_packet, 1, kMaxCount)},
      {"--upload-blocks", integer(o.centre.upload_blocks, kMinUploadBlocks, kMaxCount)},
      {"--request",
       [&o](const std::string& v) {
         o.centre.request_name = v;
         // At most kRequestNameWidth characters and no blank; the name is stored even when it is
         // refused.
         return !v.empty() && v.size() <= kRequestNameWidth && v.find(' ') == std::string::npos;
       }},
      {"--params", text(o.centre.params)},
      {"--corrupt-block", fault(o.centre.corrupt_block, false)},
      {"--wrong-number", fault(o.centre.wrong_number, false)},
      {"--short-packet", fault(o.centre.short_packet, false)},
      {"--silent-after", fault(o.centre.silent_after, false)},
      {"--faults-on-call", integer(o.centre.faults_on_call, 1, 1'000'000)},
      {"--nak-upload", fault(o.centre.nak_upload, true)},
      {"--silent-upload", fault(o.centre.silent_upload, true)},
      {"--drop-download", fault(o.centre.drop_download, false)},
      {"--drop-upload", fault(o.centre.drop_upload, false)},
  };
  table.flags = {
      {"--modem-off", &o.modem.switched_off},
      {"--no-carrier", &o.modem.withhold_carrier},
      {"--exit-after-calls", &o.exit_after_calls},
  };
  return table;
}

// What a line of the call plan may set: the call's download, request and faults.
const std::set<std::string>& CallOptionNames() {
  // Any other option, such as --calls or --faults-on-call, is refused in a plan line; --no-carrier
  // is the only flag among these.
  static const std::set<std::string> names = {
      "--send",          "--send-name",     "--size-before",  "--blocks-per-packet",
      "--upload-blocks", "--request",       "--params",       "--corrupt-block",
      "--wrong-number",  "--short-packet",  "--silent-after", "--nak-upload",
      "--silent-upload", "--drop-download", "--drop-upload",  "--no-carrier",
  };
  return names;
}

struct Applied {
  bool help = false;
  std::string error;
};

// Reads `args` into the table's options; with `allowed`, only those names.
Applied Apply(const std::vector<std::string>& args, OptionTable& table,
              const std::set<std::string>* allowed) {
  Applied result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // --help and -h count only on the command line; in a plan line they reach the allowed check
    // and are refused.
    if (allowed == nullptr && (arg == "--help" || arg == "-h")) {
      result.help = true;
      return result;
    }
    // Checked before the lookup, so a known option that a plan line may not set still gets this
    // error rather than being applied.
    if (allowed != nullptr && allowed->count(arg) == 0) {
      result.error = "not an option of a call: " + arg;
      return result;
    }
    if (auto flag = table.flags.find(arg); flag != table.flags.end()) {
      *flag->second = true;
      continue;
    }
    auto option = table.with_value.find(arg);
    if (option == table.with_value.end()) {
      result.error = "unknown option " + arg;
      return result;
    }
    if (i + 1 >= args.size()) {
      result.error = arg + " needs a value";
      return result;
    }
    // The next argument is taken as the value whatever it looks like, so "--send --calls" reads
    // "--calls" as a file name.
    const std::string& value = args[++i];
    if (!option->second(value)) {
      result.error = "bad value for " + arg + ": " + value;
      return result;
    }
  }
  return result;
}

// The texts that must fit the blocks they go in.
std::optional<std::string> CheckFieldWidths(const CentreSettings& centre) {
  // The name's room is fixed, while the params' room depends on whether the request is a Prezes
  // one, that is, whether its name contains kPrezesMark.
  if (centre.download_name.size() > kMaxDownloadName)
    return "--send-name longer than " + std::to_string(kMaxDownloadName) + " characters";
  bool prezes = centre.request_name && centre.request_name->find(kPrezesMark) != std::string::npos;
  std::size_t max_params = prezes ? kMaxPrezesParams : kMaxOtherParams;
  if (centre.params.size() > max_params)
    return "--params longer than " + std::to_string(max_params) + " characters";
  return std::nullopt;
}

// The download's name: --send-name, or the name of --send's file.
std::optional<std::string> NameDownload(SimOptions& o,
                                        const std::optional<std::string>& send_name) {
  // With --send the name defaults to the file's last path component, e.g. "data/list.txt" gives
  // "list.txt"; a path ending in a separator has an empty file name and is refused below.
  if (!o.send_file.empty()) {
    o.centre.download_name =
        send_name.value_or(std::filesystem::path(o.send_file).filename().string());
    if (o.centre.download_name.empty())
      return "--send-name must not be empty";
  } else if (send_name) {
    return "--send-name needs --send";
  }
  return std::nullopt;
}

std::optional<std::string> ReadDownload(const std::string& file, std::string& into) {
  // Binary mode keeps the bytes unchanged; the whole file is read before its size is checked, so
  // on a size error into already holds the bytes.
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return "cannot read " + file;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  into = bytes.str();
  if (static_cast<std::int64_t>(into.size()) > kMaxDownloadBytes)
    return file + " is too large";
  return std::nullopt;
}

}  // namespace

// For --help the default-constructed result comes back with nothing filled in. Otherwise the steps
// run in order, the table, the download's name, the field widths, then --call-plan needing
// --calls, and the first error is returned instead of the options.
ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  SimOptions o;
  ParsedOptions result;
  std::optional<std::string> send_name;
  OptionTable table = MakeTable(o, send_name);
  Applied applied = Apply(args, table, nullptr);
  if (applied.help)
    return result;
  std::optional<std::string> error =
      applied.error.empty() ? std::nullopt : std::optional(applied.error);
  if (!error)
    error = NameDownload(o, send_name);
  if (!error)
    error = CheckFieldWidths(o.centre);
  if (!error && !o.call_plan.empty() && o.plan.calls == 0)
    error = "--call-plan needs --calls";
  if (error) {
    result.error = std::move(*error);
    return result;
  }
  result.options = std::move(o);
  return result;
}

ParsedCall ParseCallLine(const SimOptions& base, std::string_view line) {
  // Starts from the command line's options and clears what a plan line must set for itself: the
  // file to send, the withheld carrier, every fault and faults_on_call. The download name and
  // bytes, the request, the params and the block counts carry over.
  SimOptions o = base;
  o.send_file.clear();
  o.modem.withhold_carrier = false;
  CentreSettings& c = o.centre;
  c.corrupt_block = c.wrong_number = c.short_packet = c.silent_after = Fault{};
  c.nak_upload = c.silent_upload = c.drop_download = c.drop_upload = Fault{};
  c.faults_on_call = 0;

  std::vector<std::string> words;
  std::size_t i = 0;
  // Splits the line at runs of kCallLineBlanks; leading and trailing blanks give no empty words,
  // and an all-blank line gives no words, which applies no options.
  while (i < line.size()) {
    std::size_t start = line.find_first_not_of(kCallLineBlanks, i);
    if (start == std::string_view::npos)
      break;
    std::size_t end = line.find_first_of(kCallLineBlanks, start);
    if (end == std::string_view::npos)
      end = line.size();
    words.emplace_back(line.substr(start, end - start));
    i = end;
  }

  ParsedCall result;
  std::optional<std::string> send_name;
  OptionTable table = MakeTable(o, send_name);
  Applied applied = Apply(words, table, &CallOptionNames());
  std::optional<std::string> error =
      applied.error.empty() ? std::nullopt : std::optional(applied.error);
  if (!error) {
    // With --send on the line, NameDownload names the line's own file; with neither option the
    // inherited name stays.
    if (o.send_file.empty() && send_name) {
      // A new name for the command line's file.
      if (base.send_file.empty())
        error = "--send-name needs --send";
      else
        c.download_name = *send_name;
    } else {
      error = NameDownload(o, send_name);
    }
  }
  if (!error)
    error = CheckFieldWidths(c);
  if (error) {
    result.error = std::move(*error);
    return result;
  }
  // send_file is empty unless the line had --send, in which case the bytes copied from base are
  // kept until LoadCallDownload replaces them.
  result.call = CallOptions{std::move(c), std::move(o.send_file), o.modem.withhold_carrier};
  return result;
}

// Without --send on the line nothing is read and call.centre.download keeps what was copied from
// the base options.
std::optional<std::string> LoadCallDownload(CallOptions& call) {
  if (call.send_file.empty())
    return std::nullopt;
  return ReadDownload(call.send_file, call.centre.download);
}

std::optional<std::string> LoadDownload(SimOptions& options) {
  std::error_code ec;
  // The store directory is checked even when nothing is to be sent; the error_code overload turns
  // a failed check into false rather than an exception.
  if (!std::filesystem::is_directory(options.centre.store_dir, ec))
    return "no store directory " + options.centre.store_dir.string();
  if (options.send_file.empty())
    return std::nullopt;
  return ReadDownload(options.send_file, options.centre.download);
}

}  // namespace davrilon::linesim
