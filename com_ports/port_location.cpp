/*
 * Reads the digit of a COM name and builds the variable's name and the port's location from it.
 */
#include "com_ports/port_location.h"

namespace davrilon {

namespace {

constexpr std::string_view kComPrefix = "COM";
constexpr std::size_t kComNameLength = 4;  // "COM" and one digit

// The name must be exactly "COM" and one digit from 1 to 9: "COM10" fails on length, "COM0" on the
// digit.
std::optional<int> ComNumber(std::string_view com_name) {
  if (com_name.size() != kComNameLength || !com_name.starts_with(kComPrefix))
    return std::nullopt;
  const char digit = com_name.back();
  if (digit < '1' || digit > '9')
    return std::nullopt;
  // For example, '7' - '0' gives 7.
  return digit - '0';
}

}  // namespace

std::optional<std::string> PortVariable(std::string_view com_name) {
  if (!ComNumber(com_name))
    return std::nullopt;
  return std::string(kPortVariablePrefix) + std::string(com_name);
}

std::optional<std::string> PortLocation(std::string_view com_name, const char* configured) {
  const auto number = ComNumber(com_name);
  if (!number)
    return std::nullopt;
  // A null or empty setting falls back to the system device.
  if (configured != nullptr && *configured != '\0')
    return std::string(configured);
  return SystemPortDevice(*number);
}

}  // namespace davrilon
