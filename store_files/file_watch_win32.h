// The Windows file watch's own pieces, apart so that tests give it stop
// requests of their own.
#pragma once

#include <memory>

#include "os/signals_win32.h"
#include "store_files/file_watch.h"

namespace davrilon {

// A watch whose waits also end on `stops`' first request (MakeFileWatch()
// gives one on the process's own). `stops` outlives the watch.
std::unique_ptr<FileWatch> MakeFileWatch(const StopRequests& stops);

}  // namespace davrilon
