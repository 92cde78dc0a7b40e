/*
 * Gives the targets their trace switch, trace output and scratch directory. The scratch root is
 * kept in a file-scope path: the first ScratchRoot call picks a base, deletes anything left under
 * this process's name, makes the directory afresh and registers its removal at exit; every later
 * call returns that same path, whatever target it names.
 */
#include "fuzz/fuzz_input.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace davrilon::fuzz {

namespace {

std::filesystem::path made_root;

void RemoveMadeRoot() {
  std::error_code ec;
  std::filesystem::remove_all(made_root, ec);
}

}  // namespace

bool Tracing() {
  // Read on the first call only; a later change to the environment is not seen.
  static const bool tracing = std::getenv("DAVRILON_FUZZ_TRACE") != nullptr;
  return tracing;
}

void Trace(const char* format, ...) {
  if (!Tracing())
    return;
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

std::filesystem::path ScratchRoot(std::string_view target) {
  if (!made_root.empty())
    return made_root;
  std::error_code ec;
  std::filesystem::path base;
  if (const char* given = std::getenv("DAVRILON_FUZZ_SCRATCH"); given != nullptr && *given != 0) {
    base = given;
  } else if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) {
    base = "/dev/shm";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  made_root = base / ("davrilon-fuzz-" + std::string(target) + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(made_root, ec);
  std::filesystem::create_directories(made_root);
  std::atexit(RemoveMadeRoot);
  return made_root;
}

}  // namespace davrilon::fuzz
