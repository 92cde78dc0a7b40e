// The store's file names as the station and the companion programs write
// them: backslash-separated, case-insensitive, in the rules of the store
// PCs' file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace davrilon {

// The components of a name; backslashes and slashes both separate them, and
// "." components are dropped.
std::vector<std::string> SplitComponents(std::string_view name);

// Compares as the store PCs' file system does: ASCII letters ignore case.
bool SameIgnoringCase(std::string_view a, std::string_view b);

// The name as the companion programs' file system takes it: blanks and dots
// at the end of each component are dropped ("CENNIK.ZIP  " is "CENNIK.ZIP").
std::string DropTrailingBlanksAndDots(std::string_view name);

// One key for every spelling of the same store file ("INFO\OBSLUGA.PC",
// "info/obsluga.pc. ").
std::string StationKey(std::string_view name);

// Whether a file name that came from the far end of the line stays inside the
// store directory: not absolute, no drive letter, no ".." component. Names
// with subdirectories below the working directory are fine. A name that the
// store PCs' file system would take for something else than a file is refused
// on every system alike: a component that names a device (CON, PRN, AUX, NUL,
// COM1 to COM9, LPT1 to LPT9, CONIN$, CONOUT$, with any extension), or that
// holds a character such a name cannot hold (control characters and
// < > : " | ? *; a colon would name a file's hidden stream).
bool IsNameInsideStore(std::string_view name);

}  // namespace davrilon
