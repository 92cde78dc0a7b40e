/*
 * Builds the POSIX error text from strerror, with the first letter lowered and the number added.
 */
#include "os/diagnostics.h"

#include <cctype>
#include <cstring>

namespace davrilon {

std::string ErrorText(std::uint32_t error) {
  std::string text = std::strerror(static_cast<int>(error));
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  // For example "Connection refused" with 111 gives "connection refused (111)".
  return text + " (" + std::to_string(error) + ")";
}

}  // namespace davrilon
