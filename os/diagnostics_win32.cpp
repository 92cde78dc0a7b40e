#include "os/diagnostics.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1  // as the C++ library defines it
#include <windows.h>

#include <cctype>

namespace davrilon {

namespace {

// The system's message for an error number, in English whatever the language
// of the store PC (the line is for the IT person, beside the other English
// lines), or empty when the system has none in English.
std::string SystemMessage(std::uint32_t error) {
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  constexpr DWORD kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  char text[512] = {};
  const DWORD length = FormatMessageA(kFlags, nullptr, error, kEnglish, text, sizeof text, nullptr);
  return std::string(text, length);
}

}  // namespace

std::string ErrorText(std::uint32_t error) {
  std::string text = SystemMessage(error);
  // "The system cannot find the file specified. " as "the system cannot find
  // the file specified", like the other lines.
  while (!text.empty() &&
         (std::isspace(static_cast<unsigned char>(text.back())) != 0 || text.back() == '.'))
    text.pop_back();
  if (text.empty())
    text = "error";
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text + " (" + std::to_string(error) + ")";
}

}  // namespace davrilon
