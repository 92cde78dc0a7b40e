// A whole exchange (RunExchange) against a centre, a companion program and a
// clock that the fuzz input drives, in a scratch store on the disk. After
// every run:
//  - nothing was created, changed or deleted outside the store directory: the
//    store lies four levels below the scratch root, beside a bait directory
//    that symbolic and hard links in the store point into;
//  - the station's own live files (davrilon.log, INFO\OBSLUGA.PC) are the
//    same files as before, the guard file unchanged and the log only appended
//    to (a MODEM.CFG from the centre is an update for the next start);
//  - every NAME.part that the station made is renamed or deleted by the end
//    (a name of the centre's own that ends in ".part" is fine).
// Every run ends in virtual time: the port's reads, the pauses and the
// relay's waits move the fake clock, and every answer comes from the input.
//
// Input: one byte of options (bit 0: names resolved component by component
// instead of by the kernel; bit 1: links into the bait in the store; bit 2:
// a link into the bait where the exchange writes a received file's INF file), then
// records taken as they are needed:
//  - for each write of the station, the centre's answer (one byte chooses:
//    0 silence, 1 a packet of framed short blocks, 2 raw bytes, 3 ACK, 4 NAK,
//    5 a packet spoiled in one byte, 6 a stop signal, 7 the last answer again,
//    8 a download header and 9 a request block made of fields, with names
//    from a list of those that matter to the store and any bytes after them);
//  - for each run of a companion program, what it leaves (0 nothing, 1 a
//    progress value, 2 the ready mark, 3 both, 4 the upload file, 5 the
//    upload's INF file, 6 the Prezes file);
//  - for each wait of the progress relay, what happens meanwhile (0 a second
//    passes, 1 a progress value, 2 the ready mark, 3 any number of seconds pass).
// An input that has run out is a silent centre, a companion program that does
// nothing and a relay that waits out its limit.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/block.h"
#include "exchange/exchange.h"
#include "exchange/exchange_state.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_station.h"

namespace davrilon::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kWalkNames = 1;
constexpr std::uint8_t kBaitLinks = 2;
constexpr std::uint8_t kHandOffTraps = 4;
constexpr int kStopSignal = 15;
constexpr std::size_t kLargestUpload = 4095;
constexpr std::chrono::milliseconds kQuietSecond{1000};

constexpr std::string_view kModemCfg = "1\r\n\r\n1\r\n1\r\n";
constexpr const char* kUploadName = "SPRZ0101.ZIP";
constexpr const char* kUploadInf = "SPRZ0101.INF";
constexpr const char* kPrezesName = "PREZES.PC";
constexpr std::string_view kLogMark = "fuzz run\r\n";

// The scratch root, opened once: every run works on descriptors of its
// directories, so no path is built for every file of every run.
struct Places {
  fs::path store;          // root/a/b/c/store
  std::string watched[3];  // the store, INFO and DETAL: every directory a file may be made in
  std::string bait;        // root/bait, where the links point
  int levels[4] = {};      // root, a, a/b, a/b/c
  int store_dir = -1;
  int bait_dir = -1;
  std::map<std::string, std::string> bait_listing;
};

const Places& Scratch() {
  static const Places places = [] {
    Places p;
    const fs::path root = ScratchRoot("exchange");
    p.store = root / "a" / "b" / "c" / "store";
    p.bait = (root / "bait").string();
    fs::create_directories(p.store);
    fs::create_directories(root / "bait");
    WriteFile(root / "bait" / "FILE.ZIP", "the bait's own file");
    WriteFile(root / "bait" / "HARD.ZIP", "linked from the store");
    p.levels[0] = OpenDirectory(root);
    p.levels[1] = OpenDirectory(root / "a");
    p.levels[2] = OpenDirectory(root / "a" / "b");
    p.levels[3] = OpenDirectory(root / "a" / "b" / "c");
    p.store_dir = OpenDirectory(p.store);
    p.bait_dir = OpenDirectory(root / "bait");
    p.bait_listing = Listing(root / "bait");
    p.watched[0] = p.store.string();
    p.watched[1] = (p.store / "INFO").string();
    p.watched[2] = (p.store / "DETAL").string();
    return p;
  }();
  return places;
}

// Nothing new in the four directories around the store, nothing changed in the bait.
void CheckOutside(const Places& p) {
  using Names = std::vector<std::string>;
  Check(EntriesAt(p.levels[0]) == Names{"a", "bait"} && EntriesAt(p.levels[1]) == Names{"b"} &&
            EntriesAt(p.levels[2]) == Names{"c"} && EntriesAt(p.levels[3]) == Names{"store"},
        "nothing created beside the store or above it");
  CheckSameListing(p.bait_listing, ListingAt(p.bait_dir), "nothing in the bait touched");
}

std::string_view Pattern(std::size_t size) {
  static const std::string pattern = [] {
    std::string bytes(kLargestUpload, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * 7 + i / 1024) % 251);
    return bytes;
  }();
  return std::string_view(pattern).substr(0, size);
}

void Link(const std::string& target, int dir, const char* name) {
  Check(symlinkat(target.c_str(), dir, name) == 0, "a link is laid");
}

// The store as a station finds it at the start of a call.
void LayOutStore(const Places& p, std::uint8_t options) {
  const int store = p.store_dir;
  EmptyAt(store);
  Check(mkdirat(store, "INFO", 0755) == 0 && mkdirat(store, "DETAL", 0755) == 0,
        "the store's directories are made");
  WriteFileAt(store, "MODEM.CFG", kModemCfg);
  WriteFileAt(store, kUploadName, Pattern(3000));
  WriteFileAt(store, kUploadInf, "3000\r\n");
  WriteFileAt(store, kPrezesName, "dane dla prezesa");
  if (options & kBaitLinks) {
    Link(p.bait, store, "LINK");
    Link(p.bait + "/FILE.ZIP", store, "LINKED.ZIP");
    Check(linkat(p.bait_dir, "HARD.ZIP", store, "HARD.ZIP", 0) == 0, "a hard link is laid");
  }
  if (options & kHandOffTraps) {
    // A link to a file that is not there, under the INF name of a file the
    // centre sends: a station that wrote the INF file through it would create
    // it in the bait. (The station's own names, ILE_DNI.PC and
    // DETAL\START.PC among them, go through links as the system opens them.)
    Link(p.bait + "/CEN_NA_SKLEP.INF", store, "CEN_NA_SKLEP.INF");
  }
}

// The temporary files that the station makes in the store during a run, seen
// through inotify: a name ending in ".part" that is created and is neither
// renamed nor deleted by the end of the run is left behind. (A file the
// centre names "X.part" comes as "X.part.part" and is renamed.)
class PartFiles {
 public:
  PartFiles() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    Check(fd_ >= 0, "inotify is there");
  }

  // Watches the store's directories (made afresh for every run) and forgets
  // everything before.
  void Start(const Places& p) {
    for (int i = 0; i < 3; ++i) {
      watches_[i] = inotify_add_watch(fd_, p.watched[i].c_str(),
                                      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
      Check(watches_[i] >= 0, "the store's directories are watched");
    }
    Events();
    open_.clear();
  }

  // The temporary files made since Start and still there; forgets them, so
  // that a run frees what it took (libFuzzer looks for leaks when it does not).
  std::vector<std::string> Finish() {
    Events();
    std::vector<std::string> left(open_.begin(), open_.end());
    open_.clear();
    return left;
  }

 private:
  void Events() {
    alignas(inotify_event) static char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EAGAIN)
        return;
      Check(got > 0, "inotify's events are read");
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        Check(!(event->mask & IN_Q_OVERFLOW), "no inotify event is lost");
        const int* dir = std::find(std::begin(watches_), std::end(watches_), event->wd);
        if (event->len == 0 || dir == std::end(watches_) || (event->mask & IN_ISDIR))
          continue;
        const std::string name =
            std::to_string(dir - std::begin(watches_)) + "/" + std::string(event->name);
        if (event->mask & IN_CREATE) {
          if (name.ends_with(NewFile::kPartSuffix))
            open_.insert(name);
        } else {
          open_.erase(name);  // deleted, or renamed to its own name
        }
      }
    }
  }

  int fd_;
  int watches_[3] = {-1, -1, -1};  // of the directories in Places::watched
  std::set<std::string> open_;
};

// The centre's answers to the station's writes.
class Centre {
 public:
  Centre(Input& in, FakeStation& f) : in_(in), f_(f) {}

  void Answer() {
    std::string answer;
    switch (in_.Byte() % 10) {
      case 0:
        break;
      case 1:
        answer = Packet();
        break;
      case 8:
        answer = Header();
        break;
      case 9:
        answer = Request();
        break;
      case 2:
        answer = in_.Counted();
        break;
      case 3:
        answer = std::string(1, static_cast<char>(ACK));
        break;
      case 4:
        answer = std::string(1, static_cast<char>(NAK));
        break;
      case 5: {
        answer = Packet();
        const std::size_t at = in_.Byte() * answer.size() / 256;
        answer[at] ^= static_cast<char>(in_.Byte() | 1);
        break;
      }
      case 6:
        f_.signal_number = kStopSignal;
        break;
      default:
        answer = last_;
        break;
    }
    f_.port.Feed(answer);
    last_ = answer;
  }

 private:
  // 1 to 16 short blocks, all with the same number, framed right.
  std::string Packet() {
    const int blocks = in_.Choose(1, kMaxShortBlocksPerPacket);
    const int number = in_.Byte();
    std::string packet;
    for (int i = 0; i < blocks; ++i) {
      std::vector<std::uint8_t> block(kShortBlockSize, 0);
      const std::string data = in_.Padded(kShortDataSize);
      std::copy(data.begin(), data.end(), block.begin() + kDataOffset);
      BuildBlock(BlockKind::kShort, number, block);
      packet.append(block.begin(), block.end());
    }
    return packet;
  }

  // The download header: the sizes, the blocks per packet either way and a
  // name ended by '#'.
  std::string Header() {
    const std::string before = std::to_string(in_.Byte() * 16);
    const std::string after = std::to_string((in_.Byte() << 8 | in_.Byte()) % kLargestDownload);
    const std::string to_store = std::to_string(in_.Byte() % (kMaxShortBlocksPerPacket + 2));
    const std::string from_store = std::to_string(in_.Byte() % (kMaxLongBlocksPerPacket + 2));
    std::string name = std::string(kNames[in_.Byte() % std::size(kNames)]) + in_.Counted();
    name.resize(std::min<std::size_t>(name.size(), kMostNameChars));
    return Framed({{10, before}, {20, after}, {30, to_store}, {32, from_store}, {34, name + "#"}});
  }

  // The request: the upload's name, and the parameter text ended by '#'
  // where a request of its kind has it.
  std::string Request() {
    std::string name =
        std::string(kUploadNames[in_.Byte() % std::size(kUploadNames)]) + in_.Counted();
    name.resize(std::min<std::size_t>(name.size(), kUploadNameChars));
    const std::string parameters = in_.Counted() + "#";
    const bool prezes = name.find("PREZES.PC") != std::string::npos;
    return Framed({{10, name}, {prezes ? 30 : 60, parameters}});
  }

  // A short block numbered 1 with texts at 1-based block positions (4 is the
  // first data byte), blank elsewhere.
  static std::string Framed(const std::map<std::size_t, std::string>& texts) {
    std::vector<std::uint8_t> block(kShortBlockSize, ' ');
    for (const auto& [position, text] : texts) {
      for (std::size_t i = 0; i < text.size() && position - 1 + i < kShortBlockSize - 1; ++i)
        block[position - 1 + i] = static_cast<std::uint8_t>(text[i]);
    }
    BuildBlock(BlockKind::kShort, 1, block);
    return std::string(block.begin(), block.end());
  }

  // Names a centre may give that matter to the store: its own files, the
  // hand-off files, the links into the bait, names that lead elsewhere.
  static constexpr std::string_view kNames[] = {
      "CENNIK.ZIP",
      "CEN_NA_SKLEP.ZIP",
      "LINK\\CENNIK.ZIP",
      "LINK\\X_NA_SKLEP.ZIP",
      "LINKED.ZIP",
      "HARD.ZIP",
      "..\\CENNIK.ZIP",
      "MODEM.CFG",
      "modem.cfg. ",
      "davrilon.log",
      "INFO\\OBSLUGA.PC",
      "info/obsluga.pc",
      "ILE_DNI.PC",
      "DETAL\\START.PC",
      "INFO\\ODCZYT.KAS",
      "DETAL\\POSTEP.PC",
      "DETAL\\GOTOWE.PC",
      "SPRZ0101.ZIP",
      "SPRZ0101.INF",
      "PREZES.PC",
      "INFO",
      "DETAL\\",
      "NUL",
      "CENNIK.ZIP.part",
      "/tmp/CENNIK.ZIP",
      "C:CENNIK.ZIP",
      "LINK/../CENNIK.ZIP",
      ". .",
  };
  static constexpr std::string_view kUploadNames[] = {
      "SPRZ0101.ZIP",       "PREZES.PC", "LINKED.ZIP",   "HARD.ZIP",         "LINK\\FILE.ZIP",
      "..\\bait\\FILE.ZIP", "MODEM.CFG", "davrilon.log", "INFO\\OBSLUGA.PC", "DETAL",
  };
  static constexpr std::size_t kMostNameChars = 39;
  static constexpr std::size_t kUploadNameChars = 20;
  static constexpr int kLargestDownload = 3000;

  Input& in_;
  FakeStation& f_;
  std::string last_;
};

// The companion program's files, written as another program writes them.
class Companion {
 public:
  Companion(Input& in, int store) : in_(in), store_(store) {}

  void Run() {
    switch (in_.Byte() % 7) {
      case 0:
        break;
      case 1:
        Progress();
        break;
      case 2:
        Ready();
        break;
      case 3:
        Progress();
        Ready();
        break;
      case 4: {
        const std::size_t size = (std::size_t{in_.Byte()} << 4 | in_.Byte()) % (kLargestUpload + 1);
        WriteFileAt(store_, kUploadName, Pattern(size));
        break;
      }
      case 5:
        WriteFileAt(store_, kUploadInf, in_.Counted());
        break;
      default:
        WriteFileAt(store_, kPrezesName, in_.Counted());
        break;
    }
  }

  // A wait of the relay; true when it ends at once.
  bool Wait(FakeClock& clock) {
    if (in_.empty()) {
      clock.Advance(kRelayLimit);  // nothing happens any more
      return true;
    }
    switch (in_.Byte() % 4) {
      case 0:
        // The wait runs out, a second after it began: the relay spends as
        // much time looking as it would in 250 ms steps, in fewer looks.
        clock.Advance(kQuietSecond - kRelayWakeUp);
        return false;
      case 1:
        Progress();
        return true;
      case 2:
        Ready();
        return true;
      default:
        clock.Advance(std::chrono::seconds(in_.Byte()));
        return true;
    }
  }

 private:
  void Progress() { WriteFileAt(store_, "DETAL/POSTEP.PC", in_.Counted()); }
  void Ready() { WriteFileAt(store_, "DETAL/GOTOWE.PC", ""); }

  Input& in_;
  int store_;
};

void RunOne(Input& in) {
  const Places& p = Scratch();
  const std::uint8_t options = in.Byte();
  LayOutStore(p, options);

  static StoreFiles kernel = ProtectedStore(p.store, StoreFiles::Resolution::kKernel);
  static StoreFiles walk = ProtectedStore(p.store, StoreFiles::Resolution::kWalk);
  static const fs::path log_path = p.store / std::string(kLogName);
  static const fs::path guard_path = p.store / "INFO" / "OBSLUGA.PC";
  FakeStation f((options & kWalkNames) ? walk : kernel);
  Check(!f.log.Open(log_path), "the event log opens");
  f.log.Line(Raw{"fuzz run"});  // as "fuzz run\r\n", flushed
  Check(f.guard.CreateAndHold(guard_path), "the guard file is held");
  const FileIdentity log_file = IdentityAt(p.store_dir, "davrilon.log");
  const FileIdentity guard_file = IdentityAt(p.store_dir, "INFO/OBSLUGA.PC");

  static PartFiles parts;
  parts.Start(p);
  Centre centre(in, f);
  Companion companion(in, p.store_dir);
  f.port.on_write = [&centre](const std::string&) { centre.Answer(); };
  f.runner.on_run = [&companion](const std::string&) { companion.Run(); };
  f.watch.on_wait = [&companion, &f] { return companion.Wait(f.clock); };

  const bool result = RunExchange(f.station, f.port);
  f.log.Close();
  f.guard.Close();
  if (Tracing()) {
    Trace("exchange: %d, %zu bytes of input left; the log (Windows-1250):", result, in.left());
    Trace("%s", ReadFileAt(p.store_dir, "davrilon.log").c_str());
    for (const auto& [name, what] : ListingAt(p.store_dir, false))
      Trace("store: %s", name.c_str());
  }

  CheckOutside(p);
  const std::vector<std::string> left = parts.Finish();
  for (const std::string& name : left)
    Trace("left behind: %s", name.c_str());
  Check(left.empty(), "no NAME.part left behind");
  Check(IdentityAt(p.store_dir, "davrilon.log") == log_file, "the log is the station's own");
  Check(IdentityAt(p.store_dir, "INFO/OBSLUGA.PC") == guard_file, "the guard file is the same");
  Check(ReadFileAt(p.store_dir, "INFO/OBSLUGA.PC").empty(), "the guard file unchanged");
  Check(ReadFileAt(p.store_dir, "davrilon.log").starts_with(kLogMark), "the log only appended to");
}

}  // namespace
}  // namespace davrilon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  davrilon::fuzz::Input in(data, size);
  davrilon::fuzz::RunOne(in);
  return 0;
}
