// The exchange target on the disk (exchange_run.h): the store's files are the
// system's, in a scratch directory (in memory where /dev/shm is), watched
// with inotify. Slower than the target on the store in memory
// (exchange_fuzz.cpp), and the one that shows what the system itself does
// with links, hard links, renames and names it may refuse.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/exchange_run.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_station.h"

namespace davrilon::fuzz {
namespace {

namespace fs = std::filesystem;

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

class DiskWorld : public StoreWorld {
 public:
  DiskWorld()
      : p_(Scratch()),
        kernel_(ProtectedStore(p_.store, StoreFiles::Resolution::kKernel)),
        walk_(ProtectedStore(p_.store, StoreFiles::Resolution::kWalk)),
        log_path_(p_.store / std::string(kLogName)),
        guard_path_(p_.store / "INFO" / "OBSLUGA.PC") {}

  void LayOut(std::uint8_t options) override { LayOutStore(p_, options); }
  StoreFiles& Files(bool walk) override { return walk ? walk_ : kernel_; }
  const fs::path& LogPath() const override { return log_path_; }
  const fs::path& GuardPath() const override { return guard_path_; }

  void Start() override {
    log_file_ = IdentityAt(p_.store_dir, "davrilon.log");
    guard_file_ = IdentityAt(p_.store_dir, "INFO/OBSLUGA.PC");
    parts_.Start(p_);
  }

  void WriteFile(const char* name, std::string_view bytes) override {
    WriteFileAt(p_.store_dir, name, bytes);
  }

  void TraceStore() override {
    Trace("the log (Windows-1250):");
    Trace("%s", ReadFileAt(p_.store_dir, "davrilon.log").c_str());
    for (const auto& [name, what] : ListingAt(p_.store_dir, false))
      Trace("store: %s", name.c_str());
  }

  void Check() override {
    CheckOutside(p_);
    const std::vector<std::string> left = parts_.Finish();
    for (const std::string& name : left)
      Trace("left behind: %s", name.c_str());
    fuzz::Check(left.empty(), "no NAME.part left behind");
    fuzz::Check(IdentityAt(p_.store_dir, "davrilon.log") == log_file_,
                "the log is the station's own");
    fuzz::Check(IdentityAt(p_.store_dir, "INFO/OBSLUGA.PC") == guard_file_,
                "the guard file is the same");
    fuzz::Check(ReadFileAt(p_.store_dir, "INFO/OBSLUGA.PC").empty(), "the guard file unchanged");
    fuzz::Check(ReadFileAt(p_.store_dir, "davrilon.log").starts_with(kLogMark),
                "the log only appended to");
  }

 private:
  const Places& p_;
  StoreFiles kernel_;
  StoreFiles walk_;
  fs::path log_path_;
  fs::path guard_path_;
  FileIdentity log_file_;
  FileIdentity guard_file_;
  PartFiles parts_;
};

}  // namespace
}  // namespace davrilon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static davrilon::fuzz::DiskWorld world;
  davrilon::fuzz::Input in(data, size);
  davrilon::fuzz::RunOne(in, world);
  return 0;
}
