// The Windows console's own pieces, apart so that tests reach them with
// handles and stop requests of their own.
#pragma once

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1  // as the C++ library defines it
#include <windows.h>

#include <chrono>
#include <memory>

#include "console/console.h"
#include "os/signals_win32.h"

namespace davrilon {

// How long one console line or text may wait for a standard output that is
// no console (a pipe, a file) to take it. What has not gone out by then is
// given up on: the console's texts may be lost, the event log's never.
constexpr std::chrono::milliseconds kConsoleWriteDeadline{100};

// The station's character set: texts are shown and written in Windows-1250,
// keys are given as its codes.
constexpr UINT kStationCodePage = 1250;

// The console on `input` and `output`, either of which may be a console, a
// pipe, a file, the NUL device or no handle at all. A stop request in `stops`
// ends ReadKey's wait.
std::unique_ptr<Console> MakeWin32Console(HANDLE input, HANDLE output, StopRequests& stops);

}  // namespace davrilon
