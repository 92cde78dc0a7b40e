/*
 * Writes prefixed lines to standard error and turns an error code into the platform's wording.
 */
#include "os/diagnostics.h"

#include <cstdio>

#include "os/system_errors.h"

namespace davrilon {

void WriteDiagnostic(std::string_view line) {
  const std::string text = "davrilon: " + std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Flushed at once, so the line appears even if the process ends right after.
  std::fflush(stderr);
}

std::string ErrorText(const std::error_code& error) {
  // Generic-category values are the station's own std::errc failures, so they are first mapped to
  // the system's number for the same failure.
  if (error.category() == std::generic_category())
    return ErrorText(SystemErrorNumber(static_cast<std::errc>(error.value())));
  return ErrorText(static_cast<std::uint32_t>(error.value()));
}

}  // namespace davrilon
