#include "station/memo.h"

namespace davrilon {

namespace {

bool WriteWhole(const StoreFiles& files, std::string_view name, std::string_view text) {
  // The companion programs read the file at any moment: it is replaced
  // whole. A progress text lost in a power cut is written again at the next
  // block, so it is not forced to the disk.
  return files.WriteWhole(name, text, Durability::kWhole) == Written::kDone;
}

}  // namespace

void WriteMemo(const StoreFiles& files, EventLog& log, std::string_view name,
               std::string_view text) {
  if (!WriteWhole(files, name, text))
    log.Line("Nie stworzono pliku memo");
}

void ProgressMemo::Set(std::string_view text) {
  newest_ = text;
  pending_ = true;
}

void ProgressMemo::Flush() {
  if (!pending_)
    return;
  pending_ = false;
  if (written_ == newest_)
    return;
  if (WriteWhole(files_, name_, newest_)) {
    written_ = newest_;
  } else {
    written_.reset();
    log_.Line("Nie stworzono pliku memo");
  }
}

}  // namespace davrilon
