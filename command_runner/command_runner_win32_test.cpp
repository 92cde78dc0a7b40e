// The command runner against the real command processor, with stand-in
// companion programs in scratch directories: copies of command_probe.exe
// (built beside this program) and batch files. Each stand-in appends
// "ARGUMENTS|PROGRAM|DIRECTORY|PID" to RAN.TXT in its current directory.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1  // as the C++ library defines it
#include <windows.h>

#include <tlhelp32.h>  // after windows.h

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_runner/command_runner.h"
#include "store_files/store_files.h"
#include "test_support/temp_dir.h"

namespace davrilon {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Bounds for the waits of these tests; none of them is a speed goal.
constexpr milliseconds kHangGuard{10'000};  // a wait that has not ended by then never will
constexpr milliseconds kWaitStep{10};
// Run must return within a second of a stop; the rest is slack for a loaded
// machine.
constexpr milliseconds kStopBound{5'000};
constexpr int kStopNumber = 15;

// The stand-in program: command_probe.exe beside this test program.
fs::path ProbeProgram() {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path() / "command_probe.exe";
}

// A batch file that records its run as the probe does, with 0 for its process id.
constexpr char kProbeBatch[] = "@echo off\r\n>>RAN.TXT echo %*^|%~f0^|%CD%^|0\r\n";

// One run as a stand-in recorded it.
struct Ran {
  std::string arguments;
  fs::path program;
  fs::path directory;
  DWORD pid = 0;
};

fs::path FromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::vector<Ran> RunsIn(const TempDir& dir) {
  std::vector<Ran> runs;
  std::istringstream lines(dir.Read("RAN.TXT"));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, '|'))
      fields.push_back(field);
    if (fields.size() != 4) {
      ADD_FAILURE() << "RAN.TXT line: " << line;
      continue;
    }
    runs.push_back({fields[0], FromUtf8(fields[1]), FromUtf8(fields[2]),
                    static_cast<DWORD>(std::stoul(fields[3]))});
  }
  return runs;
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// A handle closed when it goes out of scope.
struct Handle {
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE)
      CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE h;
};

// The processes whose parent is this test process.
std::vector<DWORD> OwnChildren() {
  std::vector<DWORD> children;
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.h, &entry); more;
       more = Process32NextW(snapshot.h, &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId())
      children.push_back(entry.th32ProcessID);
  }
  return children;
}

// Polls `done` until it holds or the hang guard runs out.
template <typename Done>
bool WaitUntil(Done done) {
  const auto end = steady_clock::now() + kHangGuard;
  while (!done()) {
    if (steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(kWaitStep);
  }
  return true;
}

// The process's standard handles sent to files while it lives; the C
// runtime's own streams (the test's output) stay where they were.
class StdHandlesToFiles {
 public:
  explicit StdHandlesToFiles(std::string_view input = "") {
    dir_.Write("in.txt", input);
    Redirect(0, STD_INPUT_HANDLE, "in.txt", GENERIC_READ, OPEN_EXISTING);
    Redirect(1, STD_OUTPUT_HANDLE, "out.txt", GENERIC_WRITE, CREATE_ALWAYS);
    Redirect(2, STD_ERROR_HANDLE, "err.txt", GENERIC_WRITE, CREATE_ALWAYS);
  }
  ~StdHandlesToFiles() { Restore(); }
  std::string Output() {
    Restore();
    return dir_.Read("out.txt");
  }
  std::string Errors() {
    Restore();
    return dir_.Read("err.txt");
  }

 private:
  void Redirect(int i, DWORD which, const char* name, DWORD access, DWORD disposition) {
    saved_[i] = GetStdHandle(which);
    files_[i] = CreateFileW((dir_.path() / name).c_str(), access,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    SetStdHandle(which, files_[i]);
  }
  void Restore() {
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      if (files_[i] == nullptr)
        continue;
      SetStdHandle(which[i], saved_[i]);
      if (files_[i] != INVALID_HANDLE_VALUE)
        CloseHandle(files_[i]);
      files_[i] = nullptr;
    }
  }
  TempDir dir_;
  HANDLE saved_[3] = {};
  HANDLE files_[3] = {};
};

// Where a stand-in goes: the store directory (also the working directory of
// every run), a directory on PATH, or below the root of the drive.
enum class Where { kStore, kPath, kRoot };
enum class Kind { kExe, kBatch };

struct StandIn {
  Where where;
  std::string name;  // below its directory, with slashes
  Kind kind = Kind::kExe;
};

class CommandRunnerTest : public ::testing::Test {
 protected:
  CommandRunnerTest()
      : files(store.path()),
        path_env("PATH", path_dir.path().string() + ";" + SystemPath()),
        comspec_env("ComSpec", SystemDirectory() + "\\cmd.exe") {}

  static std::string SystemDirectory() {
    char dir[MAX_PATH] = {};
    GetSystemDirectoryA(dir, MAX_PATH);
    return dir;
  }
  static std::string SystemPath() {
    char windows[MAX_PATH] = {};
    GetWindowsDirectoryA(windows, MAX_PATH);
    return SystemDirectory() + ";" + windows;
  }
  const TempDir& DirOf(Where where) const {
    return where == Where::kStore ? store : where == Where::kPath ? path_dir : root;
  }
  fs::path PathOf(const StandIn& s) const { return DirOf(s.where).path() / s.name; }
  void Install(const StandIn& s) const {
    const fs::path path = PathOf(s);
    fs::create_directories(path.parent_path());
    if (s.kind == Kind::kExe)
      fs::copy_file(ProbeProgram(), path);
    else
      DirOf(s.where).Write(s.name, kProbeBatch);
  }
  // `line` with "{ROOT}" as the path of the root scratch directory from the
  // root of its drive: "\Users\...\davrilon-test-1".
  std::string FromDriveRoot(std::string line) const {
    const std::string root_path = "\\" + root.path().relative_path().string();
    for (std::size_t at; (at = line.find("{ROOT}")) != std::string::npos;)
      line.replace(at, 6, root_path);
    return line;
  }
  std::unique_ptr<CommandRunner> Runner(std::function<int()> stop = [] { return 0; }) {
    return MakeProcessRunner(files, std::move(stop));
  }

  TempDir store;
  TempDir path_dir;
  TempDir root;
  StoreFiles files;
  ScopedVariable path_env;
  ScopedVariable comspec_env;
};

// --- which program a command line runs, where, and with what ---

struct LookupCase {
  const char* name;
  std::vector<StandIn> programs;  // the last one is the one that is to run
  const char* command_line;
  const char* arguments;
};
// Named by its row in test listings.
void PrintTo(const LookupCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandRunnerLookup : public CommandRunnerTest,
                            public ::testing::WithParamInterface<LookupCase> {};

TEST_P(CommandRunnerLookup, RunsTheProgramItFindsInTheStoreDirectory) {
  const LookupCase& c = GetParam();
  for (const StandIn& s : c.programs)
    Install(s);
  StdHandlesToFiles std_handles;
  EXPECT_EQ(Runner()->Run(FromDriveRoot(c.command_line)), RunOutcome::kRan);
  const std::vector<Ran> runs = RunsIn(store);
  ASSERT_EQ(runs.size(), 1u) << "RAN.TXT in the store directory: " << store.Read("RAN.TXT");
  EXPECT_EQ(runs[0].arguments, c.arguments);
  EXPECT_TRUE(SameFile(runs[0].program, PathOf(c.programs.back())))
      << runs[0].program << " ran, not " << PathOf(c.programs.back());
  EXPECT_TRUE(SameFile(runs[0].directory, store.path()))
      << "the current directory was " << runs[0].directory;
  EXPECT_EQ(std_handles.Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandRunnerLookup,
    ::testing::Values(
        LookupCase{"exe_named_in_other_case", {{Where::kStore, "ZELPO.EXE"}}, "zelpo.exe 1", "1"},
        LookupCase{"store_before_path",
                   {{Where::kPath, "zelpo.exe"}, {Where::kStore, "Zelpo.exe"}},
                   "zelpo.exe 3",
                   "3"},
        LookupCase{"path_when_not_in_store", {{Where::kPath, "Zelpo.Exe"}}, "ZELPO.EXE 4", "4"},
        LookupCase{"batch_file_named_in_other_case",
                   {{Where::kStore, "Zelpo.Bat", Kind::kBatch}},
                   "ZELPO.BAT 5",
                   "5"},
        LookupCase{"command_script_found_without_its_extension",
                   {{Where::kStore, "zelpo.cmd", Kind::kBatch}},
                   "ZELPO 2",
                   "2"},
        LookupCase{"backslash_path_from_the_drive_root_not_the_store",
                   {{Where::kStore, "FONTY/RUMAX.EXE"}, {Where::kRoot, "Fonty/Rumax.exe"}},
                   "{ROOT}\\FONTY\\RUMAX.EXE /m /w ZELPO.EXE 2",
                   "/m /w ZELPO.EXE 2"},
        LookupCase{"runs_of_blanks_between_arguments",
                   {{Where::kStore, "ZELPO.EXE"}},
                   "zelpo.exe  /M   ZELPO.EXE 2 ",
                   "/M ZELPO.EXE 2"}),
    [](const auto& p) { return std::string(p.param.name); });

// --- what cannot be run: the processor's own complaint, and kCannotStart ---

struct CannotRunCase {
  const char* name;
  std::vector<StandIn> programs;
  const char* command_line;
  const char* reported;  // a part of what standard error shows
};
// Named by its row in test listings.
void PrintTo(const CannotRunCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandRunnerCannotRun : public CommandRunnerTest,
                               public ::testing::WithParamInterface<CannotRunCase> {};

TEST_P(CommandRunnerCannotRun, TheProcessorSaysSoOnStandardError) {
  const CannotRunCase& c = GetParam();
  for (const StandIn& s : c.programs)
    Install(s);
  StdHandlesToFiles std_handles;
  EXPECT_EQ(Runner()->Run(FromDriveRoot(c.command_line)), RunOutcome::kCannotStart);
  EXPECT_NE(std_handles.Errors().find(FromDriveRoot(c.reported)), std::string::npos)
      << std_handles.Errors();
  EXPECT_FALSE(store.Exists("RAN.TXT"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandRunnerCannotRun,
    ::testing::Values(CannotRunCase{"not_found", {}, "nosuch.exe 1", "nosuch.exe"},
                      CannotRunCase{"rooted_name_only_in_the_store",
                                    {{Where::kStore, "FONTY/RUMAX.EXE"}},
                                    "{ROOT}\\FONTY\\RUMAX.EXE /M ZELPO.EXE 2",
                                    "{ROOT}\\FONTY\\RUMAX.EXE"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CommandRunnerTest, AProcessorThatCannotStartIsReportedInTheSystemsWords) {
  Install({Where::kStore, "ZELPO.EXE"});
  const std::string missing = (store.path() / "NOSUCH" / "cmd.exe").string();
  ScopedVariable comspec("ComSpec", missing);
  StdHandlesToFiles std_handles;
  EXPECT_EQ(Runner()->Run("zelpo.exe 1"), RunOutcome::kCannotStart);
  const std::string errors = std_handles.Errors();
  EXPECT_EQ(errors.rfind("'" + missing + "': ", 0), 0u) << errors;
  EXPECT_GT(errors.size(), missing.size() + 5) << "no reason given";
  EXPECT_FALSE(store.Exists("RAN.TXT"));
}

TEST_F(CommandRunnerTest, WithoutComSpecTheSystemsCommandProcessorRuns) {
  Install({Where::kStore, "ZELPO.EXE"});
  ScopedVariable comspec("ComSpec", "");
  UnsetVariable("ComSpec");
  EXPECT_EQ(Runner()->Run("zelpo.exe 1"), RunOutcome::kRan);
  EXPECT_EQ(RunsIn(store).size(), 1u);
}

// The PC's command processor runs the line as the PC has it set up, its
// AutoRun commands included: nothing before the line but /s /c, which hand it
// on as it is. (Wine's cmd.exe has no AutoRun; a stand-in processor shows
// what it was given.)
TEST_F(CommandRunnerTest, TheProcessorRunsTheLineWithThePCsAutoRunCommands) {
  const StandIn processor{Where::kPath, "processor.exe"};
  Install(processor);
  ScopedVariable comspec("ComSpec", PathOf(processor).string());
  EXPECT_EQ(Runner()->Run("zelpo.exe  /M ZELPO.EXE 2"), RunOutcome::kRan);
  const std::vector<Ran> runs = RunsIn(store);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(SameFile(runs[0].program, PathOf(processor)));
  EXPECT_EQ(runs[0].arguments, "/s /c zelpo.exe  /M ZELPO.EXE 2");
}

// --- what the program gets of the station's: its standard handles only ---

TEST_F(CommandRunnerTest, TheProgramGetsTheStationsStandardHandles) {
  Install({Where::kStore, "ZELPO.EXE"});
  ScopedVariable echo("PROBE_ECHO", "1");
  StdHandlesToFiles std_handles("from the station\r\n");
  EXPECT_EQ(Runner()->Run("zelpo.exe 1"), RunOutcome::kRan);
  EXPECT_EQ(std_handles.Output(), "out:from the station\n");
  EXPECT_EQ(std_handles.Errors(), "err:from the station\n");
}

// A companion program held running by its stand-in until the test lets it go.
class HeldProgramTest : public CommandRunnerTest {
 protected:
  HeldProgramTest() { Install({Where::kStore, "ZELPO.EXE"}); }
  ~HeldProgramTest() override {
    Release();
    if (program_ != nullptr) {
      WaitForSingleObject(program_, static_cast<DWORD>(kHangGuard.count()));
      CloseHandle(program_);
    }
  }
  // A stop request as soon as the program is under way.
  std::unique_ptr<CommandRunner> StoppedRunner() {
    return Runner([this] { return store.Exists("RAN.TXT") ? kStopNumber : 0; });
  }
  // Runs the line on a thread of its own; false when Run has not returned
  // within the bound of a stop (the program is then let go, so that it does).
  bool RunReturnsOnTheStop(CommandRunner& runner, std::string_view command_line) {
    std::future<RunOutcome> run =
        std::async(std::launch::async, [&] { return runner.Run(command_line); });
    if (!WaitUntil([this] { return store.Exists("RAN.TXT"); }))
      Release();
    const bool returned = run.wait_for(kStopBound) == std::future_status::ready;
    if (!returned)
      Release();
    EXPECT_EQ(run.get(), RunOutcome::kRan);
    return returned;
  }
  // The running stand-in, from its record.
  bool OpenProgram() {
    const std::vector<Ran> runs = RunsIn(store);
    if (runs.size() != 1)
      return false;
    program_ = OpenProcess(SYNCHRONIZE, FALSE, runs[0].pid);
    return program_ != nullptr;
  }
  bool ProgramRuns() const { return WaitForSingleObject(program_, 0) == WAIT_TIMEOUT; }
  bool ProgramEnds() const {
    return WaitForSingleObject(program_, static_cast<DWORD>(kHangGuard.count())) == WAIT_OBJECT_0;
  }
  void Release() {
    if (!store.Exists("RELEASE.TXT"))
      store.Write("RELEASE.TXT", "");
  }

  ScopedVariable hold{"PROBE_HOLD", "RELEASE.TXT"};
  HANDLE program_ = nullptr;
};

TEST_F(HeldProgramTest, AStopEndsTheWaitAndLeavesTheProgramRunning) {
  std::unique_ptr<CommandRunner> runner = StoppedRunner();
  ASSERT_TRUE(RunReturnsOnTheStop(*runner, "zelpo.exe 2")) << "Run went on waiting after the stop";
  ASSERT_TRUE(OpenProgram()) << "the program never started";
  EXPECT_TRUE(ProgramRuns()) << "the program had ended when Run returned";
  Release();
  EXPECT_TRUE(ProgramEnds()) << "the program did not go on to its end";
}

TEST_F(HeldProgramTest, ARunAskedForAfterAStopStartsNothing) {
  const std::vector<DWORD> children_before = OwnChildren();
  std::unique_ptr<CommandRunner> runner = Runner([] { return kStopNumber; });
  EXPECT_EQ(runner->Run("zelpo.exe 1"), RunOutcome::kNotStarted);
  // A processor that had been started would still be there: its program holds.
  EXPECT_EQ(OwnChildren(), children_before);
}

// A file that the station holds open, inheritable as the C runtime's files
// are and shared with nobody, as the event log and the guard file are: once
// the station has closed it, nothing else holds it, though the program the
// station started still runs.
TEST_F(HeldProgramTest, TheStationsOwnFilesAreNotInherited) {
  const fs::path own = store.path() / "davrilon.log";
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE file = CreateFileW(own.c_str(), GENERIC_WRITE, 0, &inheritable, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::unique_ptr<CommandRunner> runner = StoppedRunner();
  const bool returned = RunReturnsOnTheStop(*runner, "zelpo.exe 2");
  CloseHandle(file);
  ASSERT_TRUE(returned);
  ASSERT_TRUE(OpenProgram());
  ASSERT_TRUE(ProgramRuns());

  Handle again(CreateFileW(own.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  const DWORD error = GetLastError();
  EXPECT_NE(again.h, INVALID_HANDLE_VALUE)
      << "the file is still held elsewhere (error " << error << ")";
  EXPECT_TRUE(ProgramRuns()) << "the check proved nothing: the program had ended";
}

}  // namespace
}  // namespace davrilon
