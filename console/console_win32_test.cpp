#include "console/console_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_runner/command_runner.h"
#include "store_files/store_files.h"
#include "test_support/environment.h"
#include "test_support/temp_dir.h"

namespace davrilon {
namespace {

using namespace std::chrono_literals;

// Far longer than any console call may take; reaching it means the call hung.
constexpr auto kHangLimit = 10s;
// How long a test lets another thread get into its wait first.
constexpr auto kLetItWait = 50ms;
// A console text far larger than any pipe's buffer.
const std::string kBigText(1 << 20, 'x');

// Runs `call` on another thread and gives its result, or nothing when it has
// not returned within kHangLimit; `unblock` is then done until it returns, so
// that a failing test still ends.
template <typename T>
std::optional<T> Within(std::function<T()> call, const std::function<void()>& unblock) {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(kHangLimit) == std::future_status::ready)
    return done.get();
  ADD_FAILURE() << "the call hangs";
  for (int i = 0; i < 1000 && done.wait_for(10ms) != std::future_status::ready; ++i)
    unblock();
  return std::nullopt;
}

// A stop request, as the console's handler records one.
void Stop(StopRequests& stops) {
  stops.OnConsoleEvent(CTRL_BREAK_EVENT, 0ms);
}

bool Returns(const std::function<void()>& call, const std::function<void()>& unblock) {
  return Within<bool>(
             [&] {
               call();
               return true;
             },
             unblock)
      .has_value();
}

struct Pipe {
  Pipe() { EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 0)); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseWrite();
    if (read != nullptr)
      CloseHandle(read);
  }
  void CloseWrite() {
    if (write != nullptr)
      CloseHandle(write);
    write = nullptr;
  }
  void Put(std::string_view bytes) const {
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(write, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
  }
  // Whatever the pipe holds now, without waiting.
  std::string Drain() const {
    std::string got;
    char chunk[4096];
    for (int i = 0; i < 100000; ++i) {
      DWORD available = 0;
      if (!PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr) || available == 0)
        break;
      DWORD n = 0;
      if (!ReadFile(read, chunk, std::min<DWORD>(available, sizeof chunk), &n, nullptr) || n == 0)
        break;
      got.append(chunk, n);
    }
    return got;
  }
  // Reads until `size` bytes have come or kHangLimit has passed.
  std::string ReadFor(std::size_t size) const {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + kHangLimit;
    while (got.size() < size && std::chrono::steady_clock::now() < end) {
      const std::string more = Drain();
      if (more.empty())
        std::this_thread::sleep_for(1ms);
      got += more;
    }
    return got;
  }
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

// Every drawing call the station makes; none of them may reach a pipe.
void DrawAsTheStationDoes(Console& console) {
  console.SetTextColour(kYellow);
  console.SetBackgroundColour(kBlue);
  console.ClearWindow();
  console.HideCursor();
  console.SetTitle("System DAVRILON - Wersja dla Windows (32-bitowa)");
  console.SetTextColour(kYellow);
  console.SetBackgroundColour(kRed);
  console.PutCursor(40, 21);
  console.WriteAtCursor("|");
}

// Standard output a pipe or a file: the console lines and texts alone, in
// Windows-1250, a line ending in CR LF.
TEST(Win32ConsoleRedirected, LinesAndTextsGoOutIn1250WithoutTheDrawing) {
  struct Case {
    const char* utf8;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"Zdalne zakończenie",
       "Zdalne zako\xF1"
       "czenie"},
      {"ŁÓDŹ łódź ąęśćżź",
       "\xA3\xD3"
       "D\x8F \xB3\xF3"
       "d\x9F \xB9\xEA\x9C\xE6\xBF\x9F"},
      {"100% €", "100% \x80"},
      {"mañana ☺", "ma?ana ?"},  // not in 1250: '?', not the nearest letter
      {"broken \xC5 UTF-8", "broken ? UTF-8"},
  };
  Pipe pipe;
  StopRequests stops;
  std::unique_ptr<Console> console = MakeWin32Console(nullptr, pipe.write, stops);
  for (const Case& c : cases) {
    DrawAsTheStationDoes(*console);
    console->WriteLine(c.utf8);
    const std::string expected = std::string(c.bytes) + "\r\n";
    EXPECT_EQ(pipe.ReadFor(expected.size()), expected) << c.utf8;
  }
  console->WriteText("Nie utworzono pliku logu");
  console->WriteText("!");
  EXPECT_EQ(pipe.ReadFor(25), "Nie utworzono pliku logu!");

  // Lines written one after another all come, in order.
  std::string expected;
  for (const char* line : {"jeden", "dwa", "trzy"}) {
    console->WriteLine(line);
    expected += std::string(line) + "\r\n";
  }
  EXPECT_EQ(pipe.ReadFor(expected.size()), expected);
  console->Restore();
  EXPECT_EQ(pipe.Drain(), "") << "the drawing or Restore wrote to the pipe";
}

TEST(Win32ConsoleRedirected, AFileGetsTheLines) {
  TempDir dir;
  const std::wstring name = (dir.path() / "console.out").wstring();
  const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  {
    StopRequests stops;
    std::unique_ptr<Console> console = MakeWin32Console(nullptr, file, stops);
    DrawAsTheStationDoes(*console);
    console->WriteLine("Davrilon jest juz uruchomiony !!!");
    console->WriteText("Zdalne zakończenie");
  }
  CloseHandle(file);
  EXPECT_EQ(dir.Read("console.out"),
            "Davrilon jest juz uruchomiony !!!\r\nZdalne zako\xF1"
            "czenie");
}

// A reader that has stopped: every write returns, what finds no room is
// dropped, and once the reader takes again the lines come again.
TEST(Win32ConsoleRedirected, APipeNobodyReadsDoesNotHoldTheStationUp) {
  Pipe pipe;
  StopRequests stops;
  std::unique_ptr<Console> console = MakeWin32Console(nullptr, pipe.write, stops);
  const auto drain = [&] { pipe.Drain(); };
  ASSERT_TRUE(Returns([&] { console->WriteLine(kBigText); }, drain));
  ASSERT_TRUE(Returns([&] { console->WriteLine("dropped"); }, drain));
  ASSERT_TRUE(Returns([&] { console->WriteText("dropped too"); }, drain));

  // The text that was going out comes whole; the later ones found no room.
  const std::string first = pipe.ReadFor(kBigText.size() + 2);
  EXPECT_EQ(first.size(), kBigText.size() + 2);
  EXPECT_TRUE(first == kBigText + "\r\n") << "the text that was going out did not come whole";
  ASSERT_TRUE(Returns([&] { console->WriteLine("Zdalne zakończenie"); }, drain));
  EXPECT_EQ(pipe.ReadFor(20),
            "Zdalne zako\xF1"
            "czenie\r\n");
}

// A reader that has fallen behind: the texts after the one that waits are
// kept for it, as long as there is room for them, and come in order.
TEST(Win32ConsoleRedirected, TextsAfterAStalledOneAreKeptWhileThereIsRoom) {
  Pipe pipe;
  // The pipe full of the reader's backlog: written without waiting until
  // nothing more fits.
  DWORD no_wait = PIPE_NOWAIT;
  ASSERT_TRUE(SetNamedPipeHandleState(pipe.write, &no_wait, nullptr, nullptr));
  const std::string chunk(512, 'b');
  std::string backlog;
  for (int i = 0; i < 10000; ++i) {
    DWORD n = 0;
    if (!WriteFile(pipe.write, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr) ||
        n == 0)
      break;
    backlog.append(chunk, 0, n);
  }
  ASSERT_FALSE(backlog.empty());
  DWORD wait = PIPE_WAIT;
  ASSERT_TRUE(SetNamedPipeHandleState(pipe.write, &wait, nullptr, nullptr));

  StopRequests stops;
  std::unique_ptr<Console> console = MakeWin32Console(nullptr, pipe.write, stops);
  const auto drain = [&] { pipe.Drain(); };
  // The long text finds no room behind the two before it.
  for (const std::string& text :
       {std::string("jeden"), std::string("dwa"), kBigText, std::string("trzy")}) {
    ASSERT_TRUE(Returns([&] { console->WriteLine(text); }, drain)) << text.substr(0, 10);
  }
  const std::string expected = backlog + "jeden\r\ndwa\r\ntrzy\r\n";
  const std::string got = pipe.ReadFor(expected.size());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "after the backlog: "
                               << got.substr(std::min(got.size(), backlog.size()), 40);
  EXPECT_EQ(pipe.Drain(), "");
}

// The station ends while its console hangs in a write: the end does not
// wait for the reader, and the pipe is let go.
TEST(Win32ConsoleRedirected, EndingWhileAWriteHangsCancelsIt) {
  Pipe pipe;
  StopRequests stops;
  std::unique_ptr<Console> console = MakeWin32Console(nullptr, pipe.write, stops);
  const auto drain = [&] { pipe.Drain(); };
  ASSERT_TRUE(Returns([&] { console->WriteLine(kBigText); }, drain));
  ASSERT_TRUE(Returns([&] { console.reset(); }, drain));
  pipe.CloseWrite();
  // Only once no writer is left does the pipe end.
  std::size_t got = 0;
  DWORD available = 0;
  const auto end = std::chrono::steady_clock::now() + kHangLimit;
  while (PeekNamedPipe(pipe.read, nullptr, 0, nullptr, &available, nullptr) &&
         std::chrono::steady_clock::now() < end) {
    got += pipe.Drain().size();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE)) << "the writer holds the pipe";
  EXPECT_LT(got, kBigText.size()) << "the hung write was finished, not cancelled";
}

// Standard input a pipe: its bytes are the keys; ReadKey waits for the next
// one, and once the writer has gone there are no keys any more.
TEST(Win32ConsoleRedirected, BytesFromAPipeAreKeysUntilItsWriterGoes) {
  Pipe pipe;
  StopRequests stops;
  std::unique_ptr<Console> console = MakeWin32Console(pipe.read, nullptr, stops);
  EXPECT_EQ(Within<bool>([&] { return console->KeyWaiting(); }, [&] { pipe.Put("!"); }), false)
      << "an empty pipe";
  pipe.Put(
      "\x0b"
      "a\x03\xB9");
  for (int key : {11, int{'a'}, 3, 0xB9}) {
    ASSERT_TRUE(console->KeyWaiting()) << key;
    EXPECT_EQ(console->ReadKey(), key);
  }
  EXPECT_FALSE(console->KeyWaiting());

  const auto put_z = [&] { pipe.Put("z"); };
  const auto put_z_and_stop = [&] {
    put_z();
    Stop(stops);
  };
  auto key = std::async(std::launch::async, [&] { return console->ReadKey(); });
  std::this_thread::sleep_for(kLetItWait);
  if (key.wait_for(0s) == std::future_status::ready) {
    ADD_FAILURE() << "ReadKey did not wait for a key: " << key.get();
  } else {
    put_z();
    EXPECT_EQ(Within<int>([&] { return key.get(); }, put_z_and_stop), 'z');
  }

  pipe.CloseWrite();
  EXPECT_FALSE(console->KeyWaiting()) << "the writer has gone";
  EXPECT_EQ(Within<int>([&] { return console->ReadKey(); }, [&] { Stop(stops); }), 0);
}

// The keyboard that is no pipe: a file's bytes, then no more keys; the NUL
// device, a pipe whose writer has gone and no handle at all have none.
TEST(Win32ConsoleRedirected, OtherInputsGiveTheirKeysAndNeverWait) {
  TempDir dir;
  dir.Write("keys", "x\x0b");
  const std::wstring keys_name = (dir.path() / "keys").wstring();
  const HANDLE file = CreateFileW(keys_name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  Pipe ended;
  ended.CloseWrite();
  struct Case {
    const char* what;
    HANDLE input;
    std::vector<int> keys;
  };
  const Case cases[] = {
      {"a file", file, {'x', 11}},
      {"the NUL device", nul, {}},
      {"a pipe whose writer has gone", ended.read, {}},
      {"no handle", nullptr, {}},
      {"an invalid handle", INVALID_HANDLE_VALUE, {}},
  };
  for (const Case& c : cases) {
    StopRequests stops;
    std::unique_ptr<Console> console = MakeWin32Console(c.input, nullptr, stops);
    std::vector<int> got;
    for (int i = 0; i < 10; ++i) {
      const std::optional<int> key =
          Within<int>([&] { return console->ReadKey(); }, [&] { Stop(stops); });
      if (!key || *key == 0)
        break;
      got.push_back(*key);
    }
    EXPECT_EQ(got, c.keys) << c.what;
    EXPECT_FALSE(console->KeyWaiting()) << c.what;
  }
  CloseHandle(file);
  CloseHandle(nul);
}

// A process started without a console: every operation does nothing.
TEST(Win32ConsoleRedirected, NoConsoleAtAllDoesNothing) {
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    StopRequests stops;
    std::unique_ptr<Console> console = MakeWin32Console(h, h, stops);
    DrawAsTheStationDoes(*console);
    console->WriteLine("Davrilon jest juz uruchomiony !!!");
    console->WriteText("Nie utworzono pliku logu");
    EXPECT_FALSE(console->KeyWaiting());
    EXPECT_EQ(Within<int>([&] { return console->ReadKey(); }, [&] { Stop(stops); }), 0);
    console->Restore();
    console->Restore();
  }
}

// ReadKey's wait ends on a stop request, with no key.
TEST(Win32ConsoleRedirected, AStopRequestEndsTheWaitForAKey) {
  Pipe pipe;
  StopRequests stops;
  std::unique_ptr<Console> console = MakeWin32Console(pipe.read, nullptr, stops);
  auto key = std::async(std::launch::async, [&] { return console->ReadKey(); });
  std::this_thread::sleep_for(kLetItWait);
  Stop(stops);
  EXPECT_EQ(Within<int>([&] { return key.get(); }, [&] { pipe.Put("k"); }), 0);
}

// The cases below need a real console: under wine a pseudo-terminal, as
// ctest's unit_tests.console gives them (script -qec "wine unit_tests.exe
// --gtest_filter=RealConsole* > FILE" /dev/null: the console is the terminal,
// the test's own output goes to the file). Without one they are skipped, and
// that run fails on a skipped case.
class RealConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = OpenConsole(L"CONIN$");
    output_ = OpenConsole(L"CONOUT$");
    DWORD mode = 0;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleMode(input_, &mode) || !GetConsoleScreenBufferInfo(output_, &info))
      GTEST_SKIP() << "no console: run under a pseudo-terminal";
    FlushConsoleInputBuffer(input_);
    // A buffer larger than its window, as a console window on Windows has it.
    found_size_ = info.dwSize;
    found_window_ = info.srWindow;
    ASSERT_TRUE(SetConsoleScreenBufferSize(output_, kBuffer));
    ASSERT_TRUE(SetConsoleWindowInfo(output_, TRUE, &kWindow));
  }
  void TearDown() override {
    console_.reset();
    if (output_ != INVALID_HANDLE_VALUE && found_size_.X > 0) {
      SetConsoleScreenBufferSize(output_, found_size_);
      SetConsoleWindowInfo(output_, TRUE, &found_window_);
    }
    for (HANDLE h : {input_, output_}) {
      if (h != INVALID_HANDLE_VALUE) {
        FlushConsoleInputBuffer(h);
        CloseHandle(h);
      }
    }
  }

  static HANDLE OpenConsole(const wchar_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
  }

  Console& MakeConsole() {
    console_.reset();  // one at a time: the old one restores what it found
    console_ = MakeWin32Console(input_, output_, stops_);
    return *console_;
  }

  CONSOLE_SCREEN_BUFFER_INFO Info() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    EXPECT_TRUE(GetConsoleScreenBufferInfo(output_, &info));
    return info;
  }
  // Shows the buffer from `top` on.
  void ScrollWindowTo(SHORT top) const {
    const SMALL_RECT window{0, top, kWindow.Right, static_cast<SHORT>(top + kWindow.Bottom)};
    ASSERT_TRUE(SetConsoleWindowInfo(output_, TRUE, &window));
  }
  // A cell of the window as it is now, from 1,1 at its top left.
  COORD Cell(int column, int row) const {
    const SMALL_RECT window = Info().srWindow;
    return COORD{static_cast<SHORT>(window.Left + column - 1),
                 static_cast<SHORT>(window.Top + row - 1)};
  }
  WORD AttributeAt(COORD cell) const {
    WORD attribute = 0;
    DWORD n = 0;
    EXPECT_TRUE(ReadConsoleOutputAttribute(output_, &attribute, 1, cell, &n));
    return attribute;
  }
  // The characters as Windows-1250 bytes ('?' for one that 1250 lacks),
  // whatever the console's code pages.
  std::string TextAt(COORD cell, std::size_t length) const {
    std::wstring text(length, L'\0');
    DWORD n = 0;
    EXPECT_TRUE(
        ReadConsoleOutputCharacterW(output_, text.data(), static_cast<DWORD>(length), cell, &n));
    text.resize(n);
    std::string bytes(text.size(), '\0');
    char unknown[] = "?";
    const int size =
        WideCharToMultiByte(1250, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                            bytes.data(), static_cast<int>(bytes.size()), unknown, nullptr);
    bytes.resize(static_cast<std::size_t>(std::max(size, 0)));
    return bytes;
  }
  COORD CursorAt() const { return Info().dwCursorPosition; }

  static constexpr COORD kBuffer{100, 300};
  static constexpr SMALL_RECT kWindow{0, 0, 59, 24};
  static constexpr int kWidth = 60;
  static constexpr int kHeight = 25;

  HANDLE input_ = INVALID_HANDLE_VALUE;
  HANDLE output_ = INVALID_HANDLE_VALUE;
  COORD found_size_{};
  SMALL_RECT found_window_{};
  StopRequests stops_;
  std::unique_ptr<Console> console_;
};

bool operator==(COORD a, COORD b) {
  return a.X == b.X && a.Y == b.Y;
}

using RealConsoleScreen = RealConsole;
using RealConsoleKeys = RealConsole;

// The start-up's clear and the supervisor's activity mark.
TEST_F(RealConsoleScreen, ClearFillsTheWholeBufferAndTheMarkIsYellowOnRed) {
  constexpr WORD kScreen = kYellow | kBlue << 4;
  constexpr WORD kMark = kYellow | kRed << 4;
  // Something in the window, and beyond it on every side; the window shows
  // the middle of the buffer, and the cursor is in it.
  const COORD written[] = {{0, 0}, {kBuffer.X - 1, 10}, {70, 150}, {kBuffer.X - 1, kBuffer.Y - 1}};
  for (COORD cell : written) {
    DWORD n = 0;
    FillConsoleOutputCharacterA(output_, '#', 1, cell, &n);
    FillConsoleOutputAttribute(output_, FOREGROUND_GREEN, 1, cell, &n);
  }
  ScrollWindowTo(140);
  SetConsoleCursorPosition(output_, COORD{10, 150});

  Console& console = MakeConsole();
  console.SetTextColour(kYellow);
  console.SetBackgroundColour(kBlue);
  console.ClearWindow();
  EXPECT_TRUE(CursorAt() == (COORD{0, 0})) << "the cursor is not at the top left";
  EXPECT_TRUE(Cell(1, 1) == (COORD{0, 0})) << "the window does not show the top left";
  for (COORD cell : written) {
    EXPECT_EQ(AttributeAt(cell), kScreen) << cell.X << "," << cell.Y;
    EXPECT_EQ(TextAt(cell, 1), " ") << cell.X << "," << cell.Y;
  }

  for (const char* mark : {"|", "/", "-", "\\"}) {
    console.SetTextColour(kYellow);
    console.SetBackgroundColour(kRed);
    console.PutCursor(40, 21);
    console.WriteAtCursor(mark);
    EXPECT_EQ(TextAt(Cell(40, 21), 1), mark);
    EXPECT_EQ(AttributeAt(Cell(40, 21)), kMark);
    EXPECT_EQ(AttributeAt(Cell(39, 21)), kScreen);
    EXPECT_EQ(AttributeAt(Cell(41, 21)), kScreen);
  }
}

// Positions are the window's, wherever it shows the buffer; one outside it
// (inside the buffer or not) leaves the cursor where it was.
TEST_F(RealConsoleScreen, PositionsAreTheWindowsAndOneOutsideItIsIgnored) {
  Console& console = MakeConsole();
  for (SHORT top : {SHORT{0}, SHORT{100}}) {
    ScrollWindowTo(top);
    const COORD last = Cell(kWidth, kHeight);
    console.PutCursor(kWidth, kHeight);
    EXPECT_TRUE(CursorAt() == last) << "the window's last cell, window at " << top;
    const COORD stays = Cell(3, 4);
    console.PutCursor(3, 4);
    ASSERT_TRUE(CursorAt() == stays) << "window at " << top;
    struct Case {
      int column;
      int row;
    };
    const Case outside[] = {{0, 4},         {3, 0},   {kWidth + 1, 4}, {3, kHeight + 1},
                            {kBuffer.X, 4}, {-1, -1}, {99999, 1},      {1, 99999}};
    for (const Case& c : outside) {
      console.PutCursor(c.column, c.row);
      EXPECT_TRUE(CursorAt() == stays) << c.column << "," << c.row << ", window at " << top;
    }
  }
}

// Texts come in UTF-8 and are shown in Windows-1250, whatever the console's
// code page: what the console holds reads back as the same 1250 bytes.
TEST_F(RealConsoleScreen, TextsAreShownInWindows1250) {
  ASSERT_TRUE(SetConsoleOutputCP(437));
  Console& console = MakeConsole();
  EXPECT_EQ(GetConsoleOutputCP(), 437u) << "the console's code page is the PC's";
  struct Case {
    const char* utf8;
    std::string_view shown;
  };
  const Case cases[] = {
      {"Zdalne zakończenie",
       "Zdalne zako\xF1"
       "czenie"},
      {"ŁÓDŹ ąęśćżź 100%",
       "\xA3\xD3"
       "D\x8F \xB9\xEA\x9C\xE6\xBF\x9F 100%"},
      {"mañana", "ma?ana"},
  };
  for (const Case& c : cases) {
    console.PutCursor(1, 2);
    console.WriteAtCursor(c.utf8);
    EXPECT_EQ(TextAt(Cell(1, 2), c.shown.size()), c.shown) << c.utf8;
  }
}

// Console lines in the colours the console had, whatever the station drew.
TEST_F(RealConsoleScreen, LinesAreInTheConsolesOwnColours) {
  constexpr WORD kFound = FOREGROUND_GREEN | FOREGROUND_BLUE;
  SetConsoleTextAttribute(output_, kFound);
  Console& console = MakeConsole();
  console.SetTextColour(kYellow);
  console.SetBackgroundColour(kBlue);
  console.ClearWindow();
  console.PutCursor(1, 3);
  const COORD start = CursorAt();
  console.WriteLine("Davrilon jest juz uruchomiony !!!");
  EXPECT_EQ(TextAt(start, 33), "Davrilon jest juz uruchomiony !!!");
  EXPECT_EQ(AttributeAt(start), kFound);
  EXPECT_TRUE(CursorAt() == Cell(1, 4)) << "no line end";
  console.WriteText("Nie utworzono pliku logu");
  EXPECT_EQ(TextAt(Cell(1, 4), 24), "Nie utworzono pliku logu");
  EXPECT_EQ(AttributeAt(Cell(1, 4)), kFound);
  EXPECT_TRUE(CursorAt() == Cell(25, 4)) << "a text has no line end";
}

// Restore gives back what the station found, however often it is called.
TEST_F(RealConsoleScreen, RestorePutsBackWhatWasFound) {
  constexpr WORD kFound = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
  constexpr UINT kFoundCodePage = 437;
  constexpr DWORD kTyping =
      ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_INSERT_MODE;
  // QuickEdit on and off.
  const DWORD found_modes[] = {kTyping | ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS,
                               kTyping | ENABLE_EXTENDED_FLAGS};
  const DWORD kOff[] = {ENABLE_PROCESSED_INPUT, ENABLE_LINE_INPUT, ENABLE_ECHO_INPUT,
                        ENABLE_QUICK_EDIT_MODE};
  for (DWORD set_mode : found_modes) {
    console_.reset();  // the one before restores what it found
    SetConsoleTextAttribute(output_, kFound);
    CONSOLE_CURSOR_INFO visible{25, TRUE};
    ASSERT_TRUE(SetConsoleCursorInfo(output_, &visible));
    ASSERT_TRUE(SetConsoleOutputCP(kFoundCodePage));
    ASSERT_TRUE(SetConsoleCP(kFoundCodePage));
    ASSERT_TRUE(SetConsoleTitleA("found"));
    ASSERT_TRUE(SetConsoleMode(input_, set_mode));
    DWORD found_mode = 0;
    ASSERT_TRUE(GetConsoleMode(input_, &found_mode));
    ASSERT_EQ(found_mode & ENABLE_QUICK_EDIT_MODE, set_mode & ENABLE_QUICK_EDIT_MODE);

    Console& console = MakeConsole();
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(input_, &mode));
    for (DWORD off : kOff)
      EXPECT_EQ(mode & off, 0u) << "mode " << mode << " has " << off;
    EXPECT_NE(mode & ENABLE_EXTENDED_FLAGS, 0u) << "QuickEdit is not turned off without it";
    EXPECT_EQ(GetConsoleCP(), kFoundCodePage) << "the code pages are left as they are";
    EXPECT_EQ(GetConsoleOutputCP(), kFoundCodePage);
    DrawAsTheStationDoes(console);
    CONSOLE_CURSOR_INFO cursor{};
    ASSERT_TRUE(GetConsoleCursorInfo(output_, &cursor));
    EXPECT_FALSE(cursor.bVisible);
    char title[256] = {};
    GetConsoleTitleA(title, sizeof title);
    EXPECT_STREQ(title, "System DAVRILON - Wersja dla Windows (32-bitowa)");

    for (int time = 1; time <= 2; ++time) {
      console.Restore();
      EXPECT_EQ(Info().wAttributes, kFound) << time;
      ASSERT_TRUE(GetConsoleCursorInfo(output_, &cursor));
      EXPECT_TRUE(cursor.bVisible) << time;
      EXPECT_EQ(GetConsoleOutputCP(), kFoundCodePage) << time;
      EXPECT_EQ(GetConsoleCP(), kFoundCodePage) << time;
      ASSERT_TRUE(GetConsoleMode(input_, &mode));
      EXPECT_EQ(mode, found_mode) << time;
      GetConsoleTitleA(title, sizeof title);
      EXPECT_STREQ(title, "found") << time;
    }
  }
}

INPUT_RECORD KeyEvent(bool down, WORD virtual_key, WCHAR character, DWORD state = 0) {
  INPUT_RECORD record{};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = down;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = virtual_key;
  record.Event.KeyEvent.uChar.UnicodeChar = character;
  record.Event.KeyEvent.dwControlKeyState = state;
  return record;
}

INPUT_RECORD OtherEvent(WORD type) {
  INPUT_RECORD record{};
  record.EventType = type;
  if (type == MOUSE_EVENT)
    record.Event.MouseEvent.dwButtonState = FROM_LEFT_1ST_BUTTON_PRESSED;
  if (type == FOCUS_EVENT)
    record.Event.FocusEvent.bSetFocus = TRUE;
  if (type == WINDOW_BUFFER_SIZE_EVENT)
    record.Event.WindowBufferSizeEvent.dwSize = COORD{80, 25};
  return record;
}

void Type(HANDLE input, const std::vector<INPUT_RECORD>& events) {
  DWORD n = 0;
  ASSERT_TRUE(WriteConsoleInputW(input, events.data(), static_cast<DWORD>(events.size()), &n));
  ASSERT_EQ(n, events.size());
}

// Every key press is a key, one with a character as its code in Windows-1250
// (Ctrl+K 11, Ctrl+C 3), one without (an arrow, a function key) as 0.
// Everything else in the console's input is read and thrown away: key
// releases, Shift, Ctrl and Alt pressed alone, the lock keys, the mouse, the
// focus, the window's size.
TEST_F(RealConsoleKeys, EveryKeyPressIsAKeyButShiftCtrlAndAltAlone) {
  Console& console = MakeConsole();
  EXPECT_FALSE(console.KeyWaiting()) << "an empty input";
  Type(input_, {
                   KeyEvent(true, VK_CONTROL, 0, LEFT_CTRL_PRESSED),
                   KeyEvent(true, 'K', 11, LEFT_CTRL_PRESSED),
                   KeyEvent(false, 'K', 11, LEFT_CTRL_PRESSED),
                   KeyEvent(false, VK_CONTROL, 0),
                   KeyEvent(true, VK_SHIFT, 0, SHIFT_PRESSED),
                   KeyEvent(false, VK_SHIFT, 0),
                   KeyEvent(true, VK_MENU, 0, LEFT_ALT_PRESSED),
                   KeyEvent(false, VK_MENU, 0),
                   KeyEvent(true, VK_CAPITAL, 0, CAPSLOCK_ON),
                   KeyEvent(true, VK_NUMLOCK, 0, NUMLOCK_ON),
                   OtherEvent(MOUSE_EVENT),
                   OtherEvent(FOCUS_EVENT),
                   OtherEvent(WINDOW_BUFFER_SIZE_EVENT),
                   KeyEvent(true, 'C', 3, LEFT_CTRL_PRESSED),
                   KeyEvent(false, 'C', 3, LEFT_CTRL_PRESSED),
                   OtherEvent(MOUSE_EVENT),
                   KeyEvent(true, 'A', L'a'),
                   KeyEvent(false, 'A', L'a'),
                   KeyEvent(true, VK_DOWN, 0, ENHANCED_KEY),
                   KeyEvent(false, VK_DOWN, 0, ENHANCED_KEY),
                   KeyEvent(true, 0, L'\u0105'),  // ą
                   KeyEvent(false, 0, L'\u0105'),
                   KeyEvent(true, VK_F1, 0),
                   OtherEvent(MOUSE_EVENT),
               });
  for (int key : {11, 3, int{'a'}, 0, 0xB9, 0}) {
    ASSERT_TRUE(console.KeyWaiting()) << key;
    EXPECT_EQ(console.ReadKey(), key);
  }
  EXPECT_FALSE(console.KeyWaiting());
  INPUT_RECORD left{};
  DWORD n = 0;
  ASSERT_TRUE(PeekConsoleInputW(input_, &left, 1, &n));
  EXPECT_EQ(n, 0u) << "events left in the input";
  EXPECT_EQ(stops_.number(), kNoStopRequest);
}

// The wait for any key (a switched-off modem at start-up) ends on any key,
// those without a character too, and not on Shift, Ctrl or Alt alone.
TEST_F(RealConsoleKeys, AnyKeyEndsTheWaitForAKey) {
  const struct {
    const char* name;
    WORD key;
  } keys[] = {
      {"Up", VK_UP},     {"Down", VK_DOWN}, {"Left", VK_LEFT},     {"Right", VK_RIGHT},
      {"F1", VK_F1},     {"F12", VK_F12},   {"Insert", VK_INSERT}, {"Delete", VK_DELETE},
      {"Home", VK_HOME}, {"End", VK_END},   {"Page Up", VK_PRIOR}, {"Page Down", VK_NEXT},
  };
  Console& console = MakeConsole();
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    const auto press = [&] { Type(input_, {KeyEvent(true, k.key, 0, ENHANCED_KEY)}); };
    auto key = std::async(std::launch::async, [&] { return console.ReadKey(); });
    std::this_thread::sleep_for(kLetItWait);
    Type(input_, {KeyEvent(true, VK_SHIFT, 0, SHIFT_PRESSED), KeyEvent(false, VK_SHIFT, 0),
                  KeyEvent(true, VK_CONTROL, 0, LEFT_CTRL_PRESSED), KeyEvent(false, VK_CONTROL, 0),
                  KeyEvent(true, VK_MENU, 0, LEFT_ALT_PRESSED), KeyEvent(false, VK_MENU, 0)});
    std::this_thread::sleep_for(kLetItWait);
    if (key.wait_for(0s) == std::future_status::ready) {
      ADD_FAILURE() << "the wait ended on Shift, Ctrl or Alt alone: " << key.get();
      continue;
    }
    press();
    EXPECT_EQ(Within<int>([&] { return key.get(); }, [&] { Stop(stops_); }), 0);
    EXPECT_EQ(stops_.number(), kNoStopRequest) << "the wait ended on a stop, not on the key";
    EXPECT_FALSE(console.KeyWaiting()) << "the key was not taken";
  }
}

// ReadKey waits for the next key press; events that are none do not end it.
TEST_F(RealConsoleKeys, ReadKeyWaitsForTheNextKeyPress) {
  Console& console = MakeConsole();
  const auto press_z = [&] { Type(input_, {KeyEvent(true, 'Z', L'z')}); };
  auto key = std::async(std::launch::async, [&] { return console.ReadKey(); });
  std::this_thread::sleep_for(kLetItWait);
  Type(input_, {OtherEvent(MOUSE_EVENT), KeyEvent(false, 'Q', L'q'), OtherEvent(FOCUS_EVENT)});
  std::this_thread::sleep_for(kLetItWait);
  if (key.wait_for(0s) == std::future_status::ready) {
    ADD_FAILURE() << "ReadKey ended without a key press: " << key.get();
    return;
  }
  press_z();
  EXPECT_EQ(Within<int>([&] { return key.get(); },
                        [&] {
                          press_z();
                          Stop(stops_);
                        }),
            'z');
}

TEST_F(RealConsoleKeys, AStopRequestEndsTheWaitForAKey) {
  Console& console = MakeConsole();
  auto key = std::async(std::launch::async, [&] { return console.ReadKey(); });
  std::this_thread::sleep_for(kLetItWait);
  Stop(stops_);
  EXPECT_EQ(
      Within<int>([&] { return key.get(); }, [&] { Type(input_, {KeyEvent(true, 'Z', L'z')}); }),
      0);
}

// A companion program finds the console as the station found it: the PC's
// code pages and its input mode (typed lines with echo, Ctrl+C a signal,
// QuickEdit). Once the run has ended the station reads its keys again one by
// one, Ctrl+K as 11 and Ctrl+C as a key. The program is command_probe.exe,
// beside this test program, which writes what it found to CONSOLE.TXT.
TEST_F(RealConsoleKeys, ACompanionProgramFindsTheConsoleAsTheStationFoundIt) {
  constexpr UINT kFoundCodePage = 437;
  constexpr DWORD kFoundMode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                               ENABLE_INSERT_MODE | ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS;
  ASSERT_TRUE(SetConsoleCP(kFoundCodePage));
  ASSERT_TRUE(SetConsoleOutputCP(kFoundCodePage));
  ASSERT_TRUE(SetConsoleMode(input_, kFoundMode));
  DWORD found_mode = 0;
  ASSERT_TRUE(GetConsoleMode(input_, &found_mode));

  Console& console = MakeConsole();
  DWORD station_mode = 0;
  ASSERT_TRUE(GetConsoleMode(input_, &station_mode));
  ASSERT_NE(station_mode, found_mode);

  TempDir store;
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::filesystem::copy_file(std::filesystem::path(self).parent_path() / "command_probe.exe",
                             store.path() / "zelpo.exe");
  StoreFiles files(store.path());
  ScopedVariable report("PROBE_CONSOLE", "1");
  std::unique_ptr<CommandRunner> runner =
      LendingConsole(MakeProcessRunner(files, [] { return 0; }), console);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(runner->Run("zelpo.exe 1"), RunOutcome::kRan);
    EXPECT_EQ(store.Read("CONSOLE.TXT"), std::to_string(kFoundCodePage) + "|" +
                                             std::to_string(kFoundCodePage) + "|" +
                                             std::to_string(found_mode) + "\n")
        << "input code page|output code page|input mode as the program found them";
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(input_, &mode));
    EXPECT_EQ(mode, station_mode) << "the station's key reading did not come back";
    Type(input_,
         {KeyEvent(true, 'K', 11, LEFT_CTRL_PRESSED), KeyEvent(true, 'C', 3, LEFT_CTRL_PRESSED)});
    for (int key : {11, 3}) {
      ASSERT_TRUE(console.KeyWaiting()) << key;
      EXPECT_EQ(console.ReadKey(), key);
    }
    EXPECT_EQ(stops_.number(), kNoStopRequest) << "Ctrl+C was a signal";
  }
}

}  // namespace
}  // namespace davrilon
