/*
 * Writes one diagnostic line, prefixed and flushed, to standard error.
 */
#include "platform/diagnostics.h"

#include <cstdio>

namespace davrilon {

void WriteDiagnostic(std::string_view line) {
  const std::string text = "davrilon: " + std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace davrilon
