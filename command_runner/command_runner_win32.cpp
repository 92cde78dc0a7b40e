// Runs companion command lines as the command processor runs them, "cmd /c
// LINE" in the store directory: the processor looks the program up (the
// current directory first, then PATH; a name with a backslash first from the
// root of the current drive), ignores case and runs .exe, .com, .bat and .cmd
// programs alike, as the store's software expects.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1  // as the C++ library defines it
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "command_runner/command_runner.h"
#include "os/signals_win32.h"
#include "store_files/store_files.h"

namespace davrilon {
namespace {

using std::chrono::milliseconds;

// While a companion program runs, the runner looks for a stop request at least
// this often. The program's end and the process's own stop requests end the
// wait at once, so a program that ends at once is not waited for any longer.
constexpr milliseconds kStopPollInterval{100};
static_assert(kStopPollInterval < std::chrono::seconds(1), "a stop is acted on within a second");

// The command processor's exit status for a program it cannot find; it has
// said so on standard error itself. (A program that ends with this status
// itself is taken for one that was not found.)
constexpr DWORD kNotRecognized = 9009;

// The processor's switches before the line: with /s /c everything between the
// outer quotes is the line, passed on as it is. The processor runs as the PC
// has it set up, its AutoRun commands included (drive mappings, environment
// that the store's programs may rely on).
constexpr wchar_t kProcessorSwitches[] = L" /s /c \"";
constexpr wchar_t kProcessorFallback[] = L"\\cmd.exe";  // in the system directory

// A handle closed when it goes out of scope.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~OwnedHandle() { Reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return handle_; }
  void Reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE)
      CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

std::wstring Wide(std::string_view text) {
  if (text.empty())
    return {};
  const int length = static_cast<int>(text.size());
  const int wide_length = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(wide_length, 0)), L'\0');
  if (wide_length > 0)
    MultiByteToWideChar(CP_ACP, 0, text.data(), length, wide.data(), wide_length);
  return wide;
}

// The processor named by ComSpec, else cmd.exe in the system directory.
std::wstring CommandProcessor() {
  const DWORD size = GetEnvironmentVariableW(L"ComSpec", nullptr, 0);
  if (size > 1) {
    std::wstring comspec(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(L"ComSpec", comspec.data(), size);
    if (length > 0 && length < size) {
      comspec.resize(length);
      return comspec;
    }
  }
  const UINT system_size = GetSystemDirectoryW(nullptr, 0);
  std::wstring system(system_size, L'\0');
  const UINT system_length = GetSystemDirectoryW(system.data(), system_size);
  system.resize(system_length < system_size ? system_length : 0);
  return system + kProcessorFallback;
}

// Text for standard error, as the processor writes it: wide to a console,
// else in the console's code page.
void WriteToStderr(const std::wstring& text) {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE)
    return;
  DWORD mode = 0;
  DWORD written = 0;
  const DWORD length = static_cast<DWORD>(text.size());
  if (GetConsoleMode(err, &mode)) {
    WriteConsoleW(err, text.data(), length, &written, nullptr);
    return;
  }
  const UINT code_page = GetConsoleOutputCP() != 0 ? GetConsoleOutputCP() : GetOEMCP();
  const int wide_length = static_cast<int>(length);
  const int size =
      WideCharToMultiByte(code_page, 0, text.data(), wide_length, nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    return;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(code_page, 0, text.data(), wide_length, bytes.data(), size, nullptr, nullptr);
  WriteFile(err, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// "'C:\Windows\system32\cmd.exe': The system cannot find the file specified."
void ReportCannotStart(const std::wstring& processor, DWORD error) {
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  std::array<wchar_t, 512> message{};
  DWORD length = FormatMessageW(kFlags, nullptr, error, 0, message.data(),
                                static_cast<DWORD>(message.size()), nullptr);
  while (length > 0 && (message[length - 1] == L' ' || message[length - 1] == L'\r' ||
                        message[length - 1] == L'\n'))
    --length;
  std::wstring reason(message.data(), length);
  if (reason.empty())
    reason = L"error " + std::to_wstring(error);
  WriteToStderr(L"'" + processor + L"': " + reason + L"\n");
}

// The station's standard handles, copied as inheritable handles for one run
// (the station's own stay as they are), and the list of the handles the
// processor may inherit: these copies and nothing else of the station's.
class InheritedHandles {
 public:
  InheritedHandles() {
    constexpr std::array<DWORD, 3> kStandard = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                                                STD_ERROR_HANDLE};
    const HANDLE self = GetCurrentProcess();
    for (std::size_t i = 0; i < kStandard.size(); ++i) {
      const HANDLE own = GetStdHandle(kStandard[i]);
      HANDLE copy = nullptr;
      if (own == nullptr || own == INVALID_HANDLE_VALUE ||
          !DuplicateHandle(self, own, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        continue;  // the program goes without that one
      copies_[i] = OwnedHandle(copy);
      // The console handles of older Windows (the two low bits set) may not
      // be listed; they reach the program through the console it shares.
      const bool console_pseudo_handle =
          (reinterpret_cast<std::uintptr_t>(copy) & 3) == 3 && GetFileType(copy) == FILE_TYPE_CHAR;
      if (!console_pseudo_handle)
        listed_.push_back(copy);
    }
  }

  // False when the list cannot be made: then the processor may not be started
  // with inheritance, or it would take the station's every inheritable handle.
  bool Prepare(STARTUPINFOEXW& startup) {
    if (listed_.empty())
      return true;  // nothing to inherit
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
      return false;
    initialized_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, listed_.data(),
                                   listed_.size() * sizeof(HANDLE), nullptr, nullptr))
      return false;
    startup.lpAttributeList = list;
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = copies_[0].get();
    startup.StartupInfo.hStdOutput = copies_[1].get();
    startup.StartupInfo.hStdError = copies_[2].get();
    return true;
  }

  bool inherit() const { return !listed_.empty(); }

  ~InheritedHandles() {
    if (initialized_)
      DeleteProcThreadAttributeList(
          reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_.data()));
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

 private:
  std::array<OwnedHandle, 3> copies_;
  std::vector<HANDLE> listed_;
  std::vector<char> attributes_;  // the system's attribute list lives here
  bool initialized_ = false;
};

class ProcessRunner final : public CommandRunner {
 public:
  ProcessRunner(const StoreFiles& files, std::function<int()> stop_signal)
      : files_(files), stop_signal_(std::move(stop_signal)) {}

  RunOutcome Run(std::string_view command_line) override {
    if (stop_signal_() != 0)
      return RunOutcome::kNotStarted;  // the station is stopping
    if (command_line.find_first_not_of(' ') == std::string_view::npos)
      return RunOutcome::kCannotStart;  // nothing to run
    std::optional<OwnedHandle> processor = Start(command_line);
    if (!processor)
      return RunOutcome::kCannotStart;
    const std::optional<DWORD> status = WaitForEnd(processor->get());
    return status == kNotRecognized ? RunOutcome::kCannotStart : RunOutcome::kRan;
  }

 private:
  // Starts the processor on the line; nothing (reported) when it could not be
  // started.
  std::optional<OwnedHandle> Start(std::string_view command_line) {
    const std::wstring processor = CommandProcessor();
    // The processor's own name first, as every program gets it; a path holds
    // no quote, so quoting it is enough.
    std::wstring line = L"\"" + processor + L"\"" + kProcessorSwitches + Wide(command_line) + L"\"";
    std::error_code ec;
    std::filesystem::path store = std::filesystem::absolute(files_.root(), ec);
    if (ec)
      store = files_.root();
    const std::wstring directory = store.wstring();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    InheritedHandles handles;
    if (!handles.Prepare(startup)) {
      ReportCannotStart(processor, GetLastError());
      return std::nullopt;
    }
    PROCESS_INFORMATION started{};
    const DWORD flags = startup.lpAttributeList != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0;
    if (!CreateProcessW(processor.c_str(), line.data(), nullptr, nullptr, handles.inherit(), flags,
                        nullptr, directory.c_str(), &startup.StartupInfo, &started)) {
      ReportCannotStart(processor, GetLastError());
      return std::nullopt;
    }
    CloseHandle(started.hThread);
    return OwnedHandle(started.hProcess);
  }

  // Waits for the processor's end and gives its exit status; nothing when a
  // stop request came first (the program is left running: it may be writing
  // the store's data) or the wait failed.
  std::optional<DWORD> WaitForEnd(HANDLE process) {
    const std::array<HANDLE, 2> wakes = {process, ProcessStopRequests().requested_event()};
    DWORD waiting_on = static_cast<DWORD>(wakes.size());
    for (;;) {
      const DWORD woke = WaitForMultipleObjects(waiting_on, wakes.data(), FALSE,
                                                static_cast<DWORD>(kStopPollInterval.count()));
      if (woke == WAIT_OBJECT_0) {
        DWORD status = 0;
        if (!GetExitCodeProcess(process, &status))
          return std::nullopt;
        return status;
      }
      if (woke == WAIT_FAILED)
        return std::nullopt;  // no way to wait: the program is left to itself
      if (stop_signal_() != 0)
        return std::nullopt;
      // The process's stop request woke a runner that asks elsewhere: from
      // now on only the program and the poll interval wake it.
      if (woke == WAIT_OBJECT_0 + 1)
        waiting_on = 1;
    }
  }

  const StoreFiles& files_;
  std::function<int()> stop_signal_;
};

}  // namespace

std::unique_ptr<CommandRunner> MakeProcessRunner(const StoreFiles& files,
                                                 std::function<int()> stop_signal,
                                                 std::string /*drive_root*/) {
  return std::make_unique<ProcessRunner>(files, std::move(stop_signal));
}

}  // namespace davrilon
