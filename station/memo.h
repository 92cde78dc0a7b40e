// The memo writer: one text, alone, in a named file for the companion programs.
#pragma once

#include <string_view>

#include "station/event_log.h"
#include "store_files/store_files.h"

namespace davrilon {

// Replaces the file's content with `text`, with no line end after it. A file
// that cannot be written is logged ("Nie stworzono pliku memo") at this
// attempt, and again at every later one that fails; the caller is not told
// and goes on.
void WriteMemo(const StoreFiles& files, EventLog& log, std::string_view name,
               std::string_view text);

}  // namespace davrilon
