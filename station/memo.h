// The memo writer: one text, alone, in a named file for the companion programs.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/store_files.h"
#include "station/event_log.h"

namespace davrilon {

// Replaces the file's content with `text`, with no line end after it. A file
// that cannot be created is logged ("Nie stworzono pliku memo"); the caller
// is not told and goes on.
void WriteMemo(const StoreFiles& files, EventLog& log, std::string_view name,
               std::string_view text);

// The progress text of an exchange, for the companion programs. The exchange
// gives the text after every block; the file gets it when the line leaves
// the station a moment (Flush, after each packet has been answered or sent),
// and only when it differs from what the file was last given: a text that
// changes at most once a percent is written at most about a hundred times a
// file, each time whole. In the background the file is written by a thread
// of its own, which takes the newest text whenever it is free: renaming a
// file over another may wait for the disk (tens of milliseconds when other
// programs keep it busy), and the centre must not.
class ProgressMemo {
 public:
  ProgressMemo(const StoreFiles& files, EventLog& log, std::string_view name,
               bool background = false);
  // The newest text still goes to the file; the writer is waited for.
  ~ProgressMemo();
  ProgressMemo(const ProgressMemo&) = delete;
  ProgressMemo& operator=(const ProgressMemo&) = delete;

  // The newest text; the file gets it at the next Flush.
  void Set(std::string_view text);
  // Hands the newest text to the file unless it was last given the same one
  // (after a failed write the next text is written whatever it is). A text
  // that could not be written is logged ("Nie stworzono pliku memo"), in the
  // background at the next Flush or at the end.
  void Flush();

 private:
  // Writes `text` unless the file holds it already; false when it failed.
  bool Write(const std::string& text);
  void Writer();
  void LogFailures();

  const StoreFiles& files_;
  EventLog& log_;
  std::string name_;
  std::string newest_;
  bool pending_ = false;
  std::optional<std::string> written_;  // by the writer only

  // The background writer and what it shares with the exchange.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::string> queued_;
  bool stopping_ = false;
  int failures_ = 0;
  std::thread writer_;
};

}  // namespace davrilon
