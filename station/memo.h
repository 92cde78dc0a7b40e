// The memo writer: one text, alone, in a named file for the companion programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
// and only when it differs from what the file was last given. So the centre
// never waits for the disk, and a text that changes at most once a percent
// is written at most about a hundred times a file, each time whole.
class ProgressMemo {
 public:
  ProgressMemo(const StoreFiles& files, EventLog& log, std::string_view name)
      : files_(files), log_(log), name_(name) {}
  // The newest text still goes to the file.
  ~ProgressMemo() { Flush(); }
  ProgressMemo(const ProgressMemo&) = delete;
  ProgressMemo& operator=(const ProgressMemo&) = delete;

  // The newest text; the file gets it at the next Flush.
  void Set(std::string_view text);
  // Writes the newest text unless the file was last given the same one (after
  // a failed write the next text is written whatever it is).
  void Flush();

 private:
  const StoreFiles& files_;
  EventLog& log_;
  std::string name_;
  std::string newest_;
  std::optional<std::string> written_;
  bool pending_ = false;
};

}  // namespace davrilon
