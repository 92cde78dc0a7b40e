// The station's window: its title and where the pass draws its activity mark.
// The colours are those of platform/console.h.
#pragma once

#include <string_view>

#include "console/console.h"

namespace davrilon {

inline constexpr std::string_view kWindowTitle = "System DAVRILON - Wersja dla Windows (32-bitowa)";

// The window is yellow on blue; the activity mark yellow on red at 40,21.
inline constexpr int kScreenText = kYellow;
inline constexpr int kScreenBackground = kBlue;
inline constexpr int kMarkText = kYellow;
inline constexpr int kMarkBackground = kRed;
inline constexpr int kMarkColumn = 40;
inline constexpr int kMarkRow = 21;

}  // namespace davrilon
