// The console on Windows: the console API for colours, cursor, title and
// keys. Texts go to the console and keys come from it as UTF-16, so its code
// pages stay as the PC has them (the companion programs' own). A standard
// output that is no console (a file, a pipe) gets the console lines and texts
// alone, as Windows-1250 bytes, from a writer that never holds the station
// up; a standard input that is no console gives its bytes as keys.
#include "console/console_win32.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace davrilon {

namespace {

// How long ReadKey waits on the console's input in one go before it looks
// again.
constexpr std::chrono::milliseconds kKeyWaitSlice{1000};
// How often ReadKey looks at a keyboard that cannot be waited on: a pipe, or
// a console input that woke the wait without an event in it.
constexpr std::chrono::milliseconds kKeyLookInterval{50};
// Events looked at in one call: a window flooded with mouse events costs the
// station no more than this at a time.
constexpr int kMostEventsPerLook = 256;
// How long the output's writer idles before it looks whether it is to end.
constexpr std::chrono::milliseconds kWriterIdleSlice{1000};
// Ending the console: a write still hung after kConsoleWriteDeadline is
// cancelled every kWriterCancelRetry, for at most kWriterEndBound; a writer
// that still hangs then is left to end with the process.
constexpr std::chrono::milliseconds kWriterEndBound{200};
constexpr std::chrono::milliseconds kWriterCancelRetry{10};
// The most bytes of console texts kept for a standard output that does not
// take them (a longer text is kept alone).
constexpr std::size_t kMostBytesHeld = 64 * 1024;
// The longest piece given to the console in one call.
constexpr std::size_t kLongestConsoleWrite = 4096;

constexpr WORD kColourBits = 0x0F;
constexpr WORD kBackgroundBits = 0x07;
constexpr int kBackgroundShift = 4;

DWORD Milliseconds(std::chrono::milliseconds length) {
  return static_cast<DWORD>(length.count());
}

int ClampedLength(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

std::wstring WideOf(UINT code_page, std::string_view bytes) {
  const int length = ClampedLength(bytes.size());
  if (length == 0)
    return {};
  const int n = MultiByteToWideChar(code_page, 0, bytes.data(), length, nullptr, 0);
  if (n <= 0)
    return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(code_page, 0, bytes.data(), length, wide.data(), n) != n)
    return {};
  return wide;
}

// Windows-1250 bytes; a character the code page lacks becomes '?', not the
// nearest letter the system would pick.
std::string StationBytesOf(std::wstring_view wide) {
  const int length = ClampedLength(wide.size());
  if (length == 0)
    return {};
  char unknown[] = "?";
  const int n = WideCharToMultiByte(kStationCodePage, WC_NO_BEST_FIT_CHARS, wide.data(), length,
                                    nullptr, 0, unknown, nullptr);
  if (n <= 0)
    return {};
  std::string bytes(static_cast<std::size_t>(n), '\0');
  if (WideCharToMultiByte(kStationCodePage, WC_NO_BEST_FIT_CHARS, wide.data(), length, bytes.data(),
                          n, unknown, nullptr) != n) {
    return {};
  }
  return bytes;
}

// A UTF-8 text in the station's character set (a broken UTF-8 sequence
// becomes '?' too).
std::string StationText(std::string_view utf8) {
  return StationBytesOf(WideOf(CP_UTF8, utf8));
}

// What the console shows of a UTF-8 text: its Windows-1250 characters, given
// to the console as UTF-16 so that they do not depend on its code page.
std::wstring ShownText(std::string_view utf8) {
  return WideOf(kStationCodePage, StationText(utf8));
}

// A key's character as the station's code (Ctrl+K 11, 'ą' 0xB9).
int KeyCode(WCHAR character) {
  if (character < 0x80)
    return character;
  const std::string bytes = StationBytesOf(std::wstring_view(&character, 1));
  return bytes.empty() ? '?' : static_cast<unsigned char>(bytes.front());
}

// A key pressed down, with a character or without one (an arrow, a function
// key, Insert, Delete, Home, End, the page keys). Shift, Ctrl and Alt pressed
// alone are none, nor are the lock keys, which only switch a state.
bool IsKeyPress(const INPUT_RECORD& record) {
  if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown)
    return false;
  if (record.Event.KeyEvent.uChar.UnicodeChar != 0)
    return true;
  switch (record.Event.KeyEvent.wVirtualKeyCode) {
    case 0:  // no key at all (a character being composed)
    case VK_SHIFT:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_CONTROL:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_MENU:
    case VK_LMENU:
    case VK_RMENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
      return false;
    default:
      return true;
  }
}

bool WriteWhole(HANDLE target, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    DWORD written = 0;
    if (!WriteFile(target, bytes.data(), piece, &written, nullptr) || written == 0)
      return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// Standard output that is no console: a thread of its own writes the texts,
// so that a pipe nobody reads holds up that thread and never the station. A
// text waits at most kConsoleWriteDeadline to go out. Once one has run out of
// time the later ones do not wait at all, until everything before them has
// gone through whole; the texts not yet out are kept up to kMostBytesHeld
// (a longer text alone), and what finds no room is dropped.
class OutputWriter {
 public:
  // Null when the handle cannot be had or no thread can be started.
  static std::unique_ptr<OutputWriter> Start(HANDLE output);
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  void Write(std::string_view bytes);

 private:
  // What the thread shares with its owner; the thread keeps it alive when it
  // outlives the owner, hung in a write that nobody takes.
  struct Shared {
    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
      for (HANDLE h : {target, work, drained}) {
        if (h != nullptr)
          CloseHandle(h);
      }
    }
    HANDLE target = nullptr;   // the writer's own handle on standard output
    HANDLE work = nullptr;     // texts have been handed over, or the end has come
    HANDLE drained = nullptr;  // set while every text handed over has gone out
    std::mutex lock;           // guards `waiting` and `in_hand`
    std::string waiting;       // handed over, not yet taken by the thread
    std::size_t in_hand = 0;   // bytes the thread is writing
    std::atomic<bool> ending{false};
  };

  OutputWriter(std::shared_ptr<Shared> shared, HANDLE thread)
      : shared_(std::move(shared)), thread_(thread) {}
  static DWORD WINAPI Run(void* parameter);
  static void WriteWhatWaits(Shared& s);

  std::shared_ptr<Shared> shared_;
  HANDLE thread_;
  bool stalled_ = false;
};

std::unique_ptr<OutputWriter> OutputWriter::Start(HANDLE output) {
  auto shared = std::make_shared<Shared>();
  const HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, output, process, &shared->target, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    shared->target = nullptr;
    return nullptr;
  }
  shared->work = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  shared->drained = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (shared->work == nullptr || shared->drained == nullptr)
    return nullptr;
  auto* handed = new std::shared_ptr<Shared>(shared);
  const HANDLE thread = CreateThread(nullptr, 0, Run, handed, 0, nullptr);
  if (thread == nullptr) {
    delete handed;
    return nullptr;
  }
  return std::unique_ptr<OutputWriter>(new OutputWriter(std::move(shared), thread));
}

DWORD WINAPI OutputWriter::Run(void* parameter) {
  const std::unique_ptr<std::shared_ptr<Shared>> handed(
      static_cast<std::shared_ptr<Shared>*>(parameter));
  Shared& s = **handed;
  while (!s.ending.load()) {
    if (WaitForSingleObject(s.work, Milliseconds(kWriterIdleSlice)) == WAIT_OBJECT_0)
      WriteWhatWaits(s);
  }
  WriteWhatWaits(s);  // what was handed over before the end still goes out
  return 0;
}

void OutputWriter::WriteWhatWaits(Shared& s) {
  for (;;) {
    std::string texts;
    {
      const std::lock_guard<std::mutex> held(s.lock);
      s.in_hand = 0;
      if (s.waiting.empty()) {
        SetEvent(s.drained);
        return;
      }
      texts.swap(s.waiting);
      s.in_hand = texts.size();
    }
    // Texts that fail are lost, as any console text may be; at the end
    // nothing more is tried once a write has failed (or been cancelled).
    if (!WriteWhole(s.target, texts) && s.ending.load()) {
      const std::lock_guard<std::mutex> held(s.lock);
      s.waiting.clear();
    }
  }
}

OutputWriter::~OutputWriter() {
  shared_->ending.store(true);
  SetEvent(shared_->work);
  // What is still going out gets the time a text gets; a write still hung
  // after that is cancelled.
  if (WaitForSingleObject(thread_, Milliseconds(kConsoleWriteDeadline)) != WAIT_OBJECT_0) {
    for (auto waited = std::chrono::milliseconds(0); waited < kWriterEndBound;
         waited += kWriterCancelRetry) {
      CancelSynchronousIo(thread_);
      if (WaitForSingleObject(thread_, Milliseconds(kWriterCancelRetry)) == WAIT_OBJECT_0)
        break;
    }
  }
  CloseHandle(thread_);
}

void OutputWriter::Write(std::string_view bytes) {
  bool all_out = false;
  {
    const std::lock_guard<std::mutex> held(shared_->lock);
    const std::size_t held_bytes = shared_->waiting.size() + shared_->in_hand;
    all_out = held_bytes == 0;
    if (!all_out && held_bytes + bytes.size() > kMostBytesHeld)
      return;  // no room: dropped
    shared_->waiting.append(bytes);
    ResetEvent(shared_->drained);
    SetEvent(shared_->work);
  }
  if (all_out)
    stalled_ = false;  // everything before went through whole
  if (!stalled_)
    stalled_ =
        WaitForSingleObject(shared_->drained, Milliseconds(kConsoleWriteDeadline)) != WAIT_OBJECT_0;
}

class Win32Console final : public Console {
 public:
  Win32Console(HANDLE input, HANDLE output, StopRequests& stops) : stops_(stops) {
    OpenScreen(output);
    OpenKeyboard(input);
  }
  ~Win32Console() override { Restore(); }
  Win32Console(const Win32Console&) = delete;
  Win32Console& operator=(const Win32Console&) = delete;

  void SetTextColour(int colour) override { text_ = static_cast<WORD>(colour & kColourBits); }
  void SetBackgroundColour(int colour) override {
    background_ = static_cast<WORD>(colour & kBackgroundBits);
  }

  // The whole buffer, not only the window, so that nothing of what was there
  // shows when the window is scrolled.
  void ClearWindow() override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen_ == nullptr || !GetConsoleScreenBufferInfo(screen_, &info))
      return;
    const DWORD cells = static_cast<DWORD>(std::max<SHORT>(info.dwSize.X, 0)) *
                        static_cast<DWORD>(std::max<SHORT>(info.dwSize.Y, 0));
    const COORD origin{0, 0};
    DWORD done = 0;
    SetConsoleTextAttribute(screen_, Colours());
    FillConsoleOutputCharacterW(screen_, L' ', cells, origin, &done);
    FillConsoleOutputAttribute(screen_, Colours(), cells, origin, &done);
    SetConsoleCursorPosition(screen_, origin);
  }

  void PutCursor(int column, int row) override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen_ == nullptr || !GetConsoleScreenBufferInfo(screen_, &info))
      return;
    const SMALL_RECT& window = info.srWindow;
    if (column < 1 || row < 1 || column > window.Right - window.Left + 1 ||
        row > window.Bottom - window.Top + 1) {
      return;  // outside the window: the cursor stays
    }
    SetConsoleCursorPosition(screen_, COORD{static_cast<SHORT>(window.Left + column - 1),
                                            static_cast<SHORT>(window.Top + row - 1)});
  }

  void WriteAtCursor(std::string_view text) override {
    if (screen_ == nullptr)
      return;
    SetConsoleTextAttribute(screen_, Colours());
    Show(ShownText(text));
  }

  void HideCursor() override {
    CONSOLE_CURSOR_INFO cursor{};
    if (screen_ == nullptr || !GetConsoleCursorInfo(screen_, &cursor))
      return;
    cursor.bVisible = FALSE;
    SetConsoleCursorInfo(screen_, &cursor);
  }

  void SetTitle(std::string_view title) override {
    if (screen_ == nullptr)
      return;
    if (SetConsoleTitleW(ShownText(title).c_str()))
      title_set_ = true;
  }

  void WriteLine(std::string_view text) override { WriteInOwnColours(text, true); }
  void WriteText(std::string_view text) override { WriteInOwnColours(text, false); }

  bool KeyWaiting() override {
    if (pending_)
      return true;
    switch (keyboard_) {
      case Keyboard::kConsole:
        return ConsoleKeyFirst();
      case Keyboard::kPipe:
        return FetchFromPipe();
      case Keyboard::kFile:
        return FetchFromFile();
      case Keyboard::kNone:
        break;
    }
    return false;
  }

  int ReadKey() override {
    for (;;) {
      if (KeyWaiting())
        return TakeKey();
      if (keyboard_ == Keyboard::kNone || stops_.number() != kNoStopRequest)
        return 0;  // no keyboard any more, or a stop request: nothing to wait for
      if (keyboard_ == Keyboard::kConsole)
        WaitForConsoleInput();
      else
        stops_.Pause(kKeyLookInterval);  // a pipe cannot be waited on
    }
  }

  // Puts back what was found; setting the same values again does no harm.
  void Restore() override {
    if (screen_ != nullptr) {
      SetConsoleTextAttribute(screen_, found_colours_);
      if (cursor_found_)
        SetConsoleCursorInfo(screen_, &found_cursor_);
      if (title_set_)
        SetConsoleTitleW(found_title_.c_str());
    }
    if (input_modes_set_)
      SetConsoleMode(input_, found_input_mode_);
  }

  // A companion program reads the console as it was found: typed lines with
  // echo, Ctrl+C as a signal, QuickEdit as the PC has it.
  void LendToCompanion() override {
    if (input_modes_set_)
      SetConsoleMode(input_, found_input_mode_);
  }
  void TakeBackFromCompanion() override {
    if (input_modes_set_)
      SetConsoleMode(input_, station_input_mode_);
  }

 private:
  enum class Keyboard { kNone, kConsole, kPipe, kFile };

  void OpenScreen(HANDLE output) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (output != nullptr && output != INVALID_HANDLE_VALUE &&
        GetConsoleScreenBufferInfo(output, &info)) {
      screen_ = output;
      found_colours_ = info.wAttributes;
      cursor_found_ = GetConsoleCursorInfo(screen_, &found_cursor_) != FALSE;
      found_title_.assign(kLongestTitle, L'\0');
      found_title_.resize(
          std::min<DWORD>(GetConsoleTitleW(found_title_.data(), kLongestTitle), kLongestTitle - 1));
      return;
    }
    const DWORD type = output != nullptr ? GetFileType(output) : FILE_TYPE_UNKNOWN;
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR)
      writer_ = OutputWriter::Start(output);
  }

  // Keys one by one without echo. Without processed input Ctrl+C comes as a
  // key (3), not as a stop request; without line input neither the Pause key
  // nor Ctrl+S holds the output. QuickEdit is off: a selection made with the
  // mouse would hold every console write, and the station with it.
  void OpenKeyboard(HANDLE input) {
    if (input == nullptr || input == INVALID_HANDLE_VALUE)
      return;
    DWORD events = 0;
    if (GetConsoleMode(input, &found_input_mode_) &&
        GetNumberOfConsoleInputEvents(input, &events)) {
      input_ = input;
      keyboard_ = Keyboard::kConsole;
      input_modes_set_ = true;
      const DWORD off =
          ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_QUICK_EDIT_MODE;
      station_input_mode_ = (found_input_mode_ & ~off) | ENABLE_EXTENDED_FLAGS;
      SetConsoleMode(input, station_input_mode_);
      return;
    }
    switch (GetFileType(input)) {
      case FILE_TYPE_PIPE:
        input_ = input;
        keyboard_ = Keyboard::kPipe;
        break;
      case FILE_TYPE_DISK:
        input_ = input;
        keyboard_ = Keyboard::kFile;
        break;
      default:
        break;  // the NUL device or no input at all: there is no keyboard
    }
  }

  WORD Colours() const { return static_cast<WORD>(text_ | background_ << kBackgroundShift); }

  void Show(const std::wstring& text) {
    for (std::size_t at = 0; at < text.size(); at += kLongestConsoleWrite) {
      const std::size_t piece = std::min(kLongestConsoleWrite, text.size() - at);
      DWORD written = 0;
      if (!WriteConsoleW(screen_, text.data() + at, static_cast<DWORD>(piece), &written, nullptr))
        return;
    }
  }

  void WriteInOwnColours(std::string_view text, bool line_end) {
    if (screen_ != nullptr) {
      SetConsoleTextAttribute(screen_, found_colours_);
      Show(ShownText(text) + (line_end ? L"\r\n" : L""));
    } else if (writer_) {
      writer_->Write(StationText(text) + (line_end ? "\r\n" : ""));
    }
  }

  // True when the console's first input event is a key press; events in
  // front of it that are none (key releases, Shift alone, the mouse, the
  // focus, the window's size) are read and thrown away.
  bool ConsoleKeyFirst() {
    for (int looked = 0; looked < kMostEventsPerLook; ++looked) {
      INPUT_RECORD record{};
      DWORD n = 0;
      if (!PeekConsoleInputW(input_, &record, 1, &n)) {
        keyboard_ = Keyboard::kNone;  // the console has gone
        return false;
      }
      if (n == 0)
        return false;
      if (IsKeyPress(record))
        return true;
      ReadConsoleInputW(input_, &record, 1, &n);
    }
    return false;
  }

  // The key that KeyWaiting() found. On the console one event is one key,
  // however long it was held.
  int TakeKey() {
    if (pending_) {
      const int key = *pending_;
      pending_.reset();
      return key;
    }
    INPUT_RECORD record{};
    DWORD n = 0;
    if (!ReadConsoleInputW(input_, &record, 1, &n) || n != 1 || !IsKeyPress(record))
      return 0;
    return KeyCode(record.Event.KeyEvent.uChar.UnicodeChar);
  }

  // Until an input event or a stop request comes, or kKeyWaitSlice passes.
  void WaitForConsoleInput() {
    const HANDLE handles[] = {input_, stops_.requested_event()};
    const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, Milliseconds(kKeyWaitSlice));
    INPUT_RECORD record{};
    DWORD n = 0;
    const bool nothing_came =
        woke == WAIT_OBJECT_0 && PeekConsoleInputW(input_, &record, 1, &n) && n == 0;
    if (nothing_came || woke == WAIT_FAILED)
      stops_.Pause(kKeyLookInterval);  // the wait does not hold: no spinning
  }

  // A pipe whose writer has gone is the end of the keys; so is one that
  // cannot be looked into without a read that waits (a socket, or what wine
  // makes of a Unix pipe).
  bool FetchFromPipe() {
    DWORD available = 0;
    if (!PeekNamedPipe(input_, nullptr, 0, nullptr, &available, nullptr)) {
      keyboard_ = Keyboard::kNone;
      return false;
    }
    return available > 0 && FetchFromFile();
  }

  bool FetchFromFile() {
    unsigned char byte = 0;
    DWORD n = 0;
    if (!ReadFile(input_, &byte, 1, &n, nullptr) || n != 1) {
      keyboard_ = Keyboard::kNone;
      return false;
    }
    pending_ = byte;
    return true;
  }

  static constexpr DWORD kLongestTitle = 1024;

  StopRequests& stops_;
  WORD text_ = 7;
  WORD background_ = 0;

  // Standard output: a console screen, or a writer for what is no console.
  HANDLE screen_ = nullptr;
  std::unique_ptr<OutputWriter> writer_;
  WORD found_colours_ = 0;
  CONSOLE_CURSOR_INFO found_cursor_{};
  bool cursor_found_ = false;
  std::wstring found_title_;
  bool title_set_ = false;

  // Standard input.
  HANDLE input_ = nullptr;
  Keyboard keyboard_ = Keyboard::kNone;
  bool input_modes_set_ = false;  // a console input whose modes are to be put back
  DWORD found_input_mode_ = 0;
  DWORD station_input_mode_ = 0;  // keys one by one, no echo, Ctrl+C a key
  std::optional<int> pending_;    // a byte read ahead from a pipe or a file
};

}  // namespace

std::unique_ptr<Console> MakeWin32Console(HANDLE input, HANDLE output, StopRequests& stops) {
  return std::make_unique<Win32Console>(input, output, stops);
}

std::unique_ptr<Console> MakeTerminalConsole() {
  return MakeWin32Console(GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                          ProcessStopRequests());
}

}  // namespace davrilon
