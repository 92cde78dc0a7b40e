// Stand-in companion program for the command runner's tests on Windows (built
// beside unit_tests.exe, copied under the companion programs' names).
//
// Every run appends one line to RAN.TXT in its current directory:
// "ARGUMENTS|PROGRAM|DIRECTORY|PID" (its arguments as the command processor
// handed them, its own path, its current directory, its process id).
// With PROBE_ECHO set it then copies the first line of its standard input to
// standard output as "out:LINE" and to standard error as "err:LINE". With
// PROBE_HOLD naming a file it then waits until that file exists, at most a
// minute, so that a test that fails still leaves nothing running for long.
// With PROBE_CONSOLE set it first writes the console as it finds it to
// CONSOLE.TXT: "INPUT CODE PAGE|OUTPUT CODE PAGE|INPUT MODE" (decimal numbers;
// the mode is that of CONIN$, -1 when it cannot be read).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr std::chrono::minutes kLongestHold{1};
constexpr std::chrono::milliseconds kHoldStep{10};

std::string Utf8(const std::wstring& text) {
  const int length = static_cast<int>(text.size());
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

std::wstring ModulePath() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

std::wstring CurrentDirectory() {
  std::wstring path(32768, L'\0');
  path.resize(GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data()));
  return path;
}

std::wstring Variable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
  return value;
}

void WriteTo(DWORD which, const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string FirstInputLine() {
  std::string line;
  char c = 0;
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got == 1 && c != '\n' &&
         c != '\r')
    line.push_back(c);
  return line;
}

void ReportConsole() {
  long long mode = -1;
  const HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD found = 0;
  if (input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &found))
    mode = found;
  if (input != INVALID_HANDLE_VALUE)
    CloseHandle(input);
  const std::string line = std::to_string(GetConsoleCP()) + "|" +
                           std::to_string(GetConsoleOutputCP()) + "|" + std::to_string(mode) + "\n";
  if (std::FILE* report = _wfopen(L"CONSOLE.TXT", L"wb")) {
    std::fwrite(line.data(), 1, line.size(), report);
    std::fclose(report);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring arguments;
  for (int i = 1; i < argc; ++i)
    arguments += (i > 1 ? L" " : L"") + std::wstring(argv[i]);
  const std::string line = Utf8(arguments) + "|" + Utf8(ModulePath()) + "|" +
                           Utf8(CurrentDirectory()) + "|" + std::to_string(GetCurrentProcessId()) +
                           "\n";
  if (std::FILE* ran = _wfopen(L"RAN.TXT", L"ab")) {
    std::fwrite(line.data(), 1, line.size(), ran);
    std::fclose(ran);
  }
  if (!Variable(L"PROBE_CONSOLE").empty())
    ReportConsole();
  if (!Variable(L"PROBE_ECHO").empty()) {
    const std::string input = FirstInputLine();
    WriteTo(STD_OUTPUT_HANDLE, "out:" + input + "\n");
    WriteTo(STD_ERROR_HANDLE, "err:" + input + "\n");
  }
  const std::wstring hold = Variable(L"PROBE_HOLD");
  if (!hold.empty()) {
    const auto end = std::chrono::steady_clock::now() + kLongestHold;
    while (GetFileAttributesW(hold.c_str()) == INVALID_FILE_ATTRIBUTES &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(kHoldStep);
  }
  return 0;
}
