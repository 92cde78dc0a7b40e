// Measures the progress relay against a real directory: how much processor
// time it takes while it waits, and how long a progress file takes from its
// creation to the code on the line. A writer thread plays the companion
// program. Usage: relay_bench [files [interval_ms]]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchange/exchange_state.h"
#include "store_files/file_watch.h"
#include "test_support/fake_console.h"
#include "test_support/recording_runner.h"

namespace davrilon {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::milliseconds;

// A port that only notes when each byte was written.
class TimingPort : public SerialPort {
 public:
  // These settings, time-out and status calls return true and change nothing, so the relay finds a
  // port that is ready, with a modem status of 0.
  bool GetLineSettings(LineSettings&) override { return true; }
  bool SetLineSettings(const LineSettings&) override { return true; }
  bool GetTimeouts(PortTimeouts&) override { return true; }
  bool SetTimeouts(const PortTimeouts&) override { return true; }
  bool GetModemStatus(std::uint32_t& status) override {
    status = 0;
    return true;
  }
  bool PurgeReceive() override { return true; }
  // Reports no bytes received, so the relay gets no input from the line during the benchmark.
  bool Read(std::span<std::uint8_t>, std::uint32_t& got) override {
    got = 0;
    return true;
  }
  // Notes one time point per call, not per byte, and reports the whole span as written; the mutex
  // lets calls from several threads append safely.
  bool Write(std::span<const std::uint8_t> bytes, std::uint32_t& written) override {
    std::lock_guard lock(mutex_);
    writes.push_back(Clock::now());
    written = static_cast<std::uint32_t>(bytes.size());
    return true;
  }
  void Close() override {}
  bool is_closed() const override { return false; }
  std::uint32_t last_error() const override { return 0; }

  // Measure reads this without the lock, and only after RunProgressRelay has returned.
  std::vector<Clock::time_point> writes;

 private:
  std::mutex mutex_;
};

// Counts processor time of the calling thread only, so the companion thread's file writing is left
// out; for example, 1 s and 500000000 ns gives 1.5.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Figures {
  double cpu_per_second = 0;
  double median_ms = 0;
  double max_ms = 0;
  std::size_t codes = 0;
};

// Builds a fresh store in a temporary directory and wires a Station to the timing port, with or
// without a file watch. The companion thread writes POSTEP.PC files_to_write times, one interval
// apart, and then GOTOWE.PC, while RunProgressRelay runs on this thread.
Figures Measure(bool with_watch, int files_to_write, milliseconds interval) {
  std::string pattern = (std::filesystem::temp_directory_path() / "relay-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable buffer; the name it
  // returns becomes the root.
  const std::filesystem::path root = mkdtemp(pattern.data());
  std::filesystem::create_directories(root / "DETAL");

  StoreFiles files(root);
  EventLog log;
  // If the log cannot be opened, the failure is printed and the measurement still goes on.
  if (const std::error_code error = log.Open(root / "davrilon.log"))
    std::fprintf(stderr, "relay_bench: the event log: %s\n", error.message().c_str());
  FakeConsole console;
  RecordingRunner runner;
  GuardFile guard;
  TimingPort port;
  std::unique_ptr<FileWatch> watch = MakeFileWatch();
  Station station{StationConfig{}, log, console, SystemClock(), files, runner, guard};
  // With with_watch false, the station has no watch; main prints this as the "zero-pause polling"
  // mode.
  station.watch = with_watch ? watch.get() : nullptr;
  Exchange x(station, port);

  std::vector<Clock::time_point> created;
  // The lambda captures created by reference; the main thread reads it only after join.
  std::thread companion([&] {
    for (int i = 0; i < files_to_write; ++i) {
      std::this_thread::sleep_for(interval);
      // The time is taken before the file is written, so each latency includes writing the file.
      created.push_back(Clock::now());
      std::ofstream(root / "DETAL" / "POSTEP.PC") << "50";
    }
    std::this_thread::sleep_for(interval);
    std::ofstream(root / "DETAL" / "GOTOWE.PC");
  });

  const double cpu_start = ThreadCpuSeconds();
  const auto wall_start = Clock::now();
  // Runs on this thread, so the two ThreadCpuSeconds readings around it measure only the relay's
  // own processor time.
  RunProgressRelay(x);
  const double cpu = ThreadCpuSeconds() - cpu_start;
  const double wall = duration<double>(Clock::now() - wall_start).count();
  // Joined before remove_all, so the thread's last file is written before its directory goes.
  companion.join();
  log.Close();
  std::filesystem::remove_all(root);

  Figures f;
  // Processor seconds per second of waiting: for example, 0.05 s over 5 s of wall time gives 0.01.
  f.cpu_per_second = cpu / wall;
  f.codes = port.writes.size();
  std::vector<double> latencies;
  // The i-th creation is paired with the i-th write, and only as many pairs as the shorter list
  // holds are counted.
  for (std::size_t i = 0; i < std::min(created.size(), port.writes.size()); ++i) {
    latencies.push_back(duration<double, std::milli>(port.writes[i] - created[i]).count());
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    // With an even count this takes the upper middle value: 4 latencies give index 2, the third
    // smallest.
    f.median_ms = latencies[latencies.size() / 2];
    f.max_ms = latencies.back();
  }
  return f;
}

void Print(const char* mode, const Figures& f, int files_to_write) {
  std::printf(
      "%-22s codes %3zu/%d  cpu %.4f s per s of waiting  latency median %.3f ms  max %.3f ms\n",
      mode, f.codes, files_to_write, f.cpu_per_second, f.median_ms, f.max_ms);
}

}  // namespace
}  // namespace davrilon

int main(int argc, char** argv) {
  // Defaults are 50 files, 100 ms apart; an argument that is not a number reads as 0 through atoi.
  const int files_to_write = argc > 1 ? std::atoi(argv[1]) : 50;
  const std::chrono::milliseconds interval(argc > 2 ? std::atoi(argv[2]) : 100);
  // The watch mode runs first and polling second, each in its own temporary directory.
  davrilon::Print("file watch (inotify)", davrilon::Measure(true, files_to_write, interval),
                  files_to_write);
  davrilon::Print("zero-pause polling", davrilon::Measure(false, files_to_write, interval),
                  files_to_write);
  return 0;
}
