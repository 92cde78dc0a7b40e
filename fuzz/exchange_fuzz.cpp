// The exchange target on the store in memory (exchange_run.h, memory_store.h):
// the same runs and checks as exchange_disk_fuzz.cpp, the store's files a tree
// of this process's own, so that a run costs next to no system call. Only the
// event log and the guard file, which the station keeps outside the store's
// files, are files of a scratch directory; the store holds stand-ins of them
// under their names, which nothing from the centre may replace.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/exchange_run.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_station.h"
#include "fuzz/memory_store.h"

namespace davrilon::fuzz {
namespace {

namespace fs = std::filesystem;
using memory::NodePtr;

// The tree as the disk target lays out its scratch root.
constexpr std::string_view kRoot = "/root";
constexpr std::string_view kStore = "/root/a/b/c/store";
constexpr std::string_view kBait = "/root/bait";

class MemoryWorld : public StoreWorld {
 public:
  MemoryWorld()
      : kernel_(ProtectedStore(std::string(kStore), StoreFiles::Resolution::kKernel)),
        walk_(ProtectedStore(std::string(kStore), StoreFiles::Resolution::kWalk)),
        log_path_(ScratchRoot("exchange") / std::string(kLogName)),
        guard_path_(ScratchRoot("exchange") / "OBSLUGA.PC") {
    LayOut(0);
    bait_listing_ = memory::ListingOf(tree_.Find(kBait, false));
  }

  void LayOut(std::uint8_t options) override {
    tree_.Clear();
    tree_.MakeDirectories(Store("INFO"));
    tree_.MakeDirectories(Store("DETAL"));
    tree_.MakeDirectories(kBait);
    const std::string bait(kBait);
    tree_.WriteFile(bait + "/FILE.ZIP", "the bait's own file");
    tree_.WriteFile(bait + "/HARD.ZIP", "linked from the store");
    tree_.WriteFile(Store("MODEM.CFG"), kModemCfg);
    tree_.WriteFile(Store(kUploadName), Pattern(3000));
    tree_.WriteFile(Store(kUploadInf), "3000\r\n");
    tree_.WriteFile(Store(kPrezesName), "dane dla prezesa");
    // The stand-ins of the station's own files.
    tree_.WriteFile(Store(kLogName), kLogMark);
    tree_.WriteFile(Store("INFO/OBSLUGA.PC"), "");
    if (options & kBaitLinks) {
      tree_.Symlink(bait, Store("LINK"));
      tree_.Symlink(bait + "/FILE.ZIP", Store("LINKED.ZIP"));
      tree_.HardLink(bait + "/HARD.ZIP", Store("HARD.ZIP"));
    }
    if (options & kHandOffTraps)
      tree_.Symlink(bait + "/CEN_NA_SKLEP.INF", Store("CEN_NA_SKLEP.INF"));
    // The log starts afresh for every run, as on the disk.
    unlink(log_path_.c_str());
  }

  StoreFiles& Files(bool walk) override { return walk ? walk_ : kernel_; }
  const fs::path& LogPath() const override { return log_path_; }
  const fs::path& GuardPath() const override { return guard_path_; }

  void Start() override {
    log_file_ = tree_.Find(Store(kLogName), false);
    guard_file_ = tree_.Find(Store("INFO/OBSLUGA.PC"), false);
    tree_.TakePartsLeft();
  }

  void WriteFile(const char* name, std::string_view bytes) override {
    tree_.WriteFile(Store(name), bytes);
  }

  void TraceStore() override {
    Trace("the log (Windows-1250):");
    Trace("%s", ReadFile(log_path_).c_str());
    for (const auto& [name, what] : memory::ListingOf(tree_.Find(kStore, false), false))
      Trace("store: %s", name.c_str());
  }

  void Check() override {
    using Names = std::vector<std::string>;
    const std::string root(kRoot);
    fuzz::Check(memory::NamesOf(tree_.Find(root, false)) == Names{"a", "bait"} &&
                    memory::NamesOf(tree_.Find(root + "/a", false)) == Names{"b"} &&
                    memory::NamesOf(tree_.Find(root + "/a/b", false)) == Names{"c"} &&
                    memory::NamesOf(tree_.Find(root + "/a/b/c", false)) == Names{"store"} &&
                    memory::NamesOf(tree_.Find("/", false)) == Names{"root"},
                "nothing created beside the store or above it");
    CheckSameListing(bait_listing_, memory::ListingOf(tree_.Find(kBait, false)),
                     "nothing in the bait touched");
    const std::vector<std::string> left = tree_.TakePartsLeft();
    for (const std::string& name : left)
      Trace("left behind: %s", name.c_str());
    fuzz::Check(left.empty(), "no NAME.part left behind");
    const NodePtr log = tree_.Find(Store(kLogName), false);
    const NodePtr guard = tree_.Find(Store("INFO/OBSLUGA.PC"), false);
    fuzz::Check(log == log_file_, "the log is the station's own");
    fuzz::Check(guard == guard_file_, "the guard file is the same");
    fuzz::Check(guard->content.empty(), "the guard file unchanged");
    fuzz::Check(log->content.starts_with(kLogMark), "the log only appended to");
    // A run frees what it took (libFuzzer looks for leaks when it does not).
    log_file_.reset();
    guard_file_.reset();
    tree_.Clear();
  }

 private:
  static std::string Store(std::string_view name) {
    return std::string(kStore) + "/" + std::string(name);
  }

  memory::Tree& tree_ = memory::Files();
  StoreFiles kernel_;
  StoreFiles walk_;
  fs::path log_path_;
  fs::path guard_path_;
  std::map<std::string, std::string> bait_listing_;
  NodePtr log_file_;
  NodePtr guard_file_;
};

}  // namespace
}  // namespace davrilon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static davrilon::fuzz::MemoryWorld world;
  davrilon::fuzz::Input in(data, size);
  davrilon::fuzz::RunOne(in, world);
  return 0;
}
