#include <string>

#include "com_ports/port_location.h"

namespace davrilon {

namespace {
constexpr std::string_view kComPrefix = "COM";
}  // namespace

// On Windows the COM name is the device's own name.
std::string SystemPortDevice(int number) {
  return std::string(kComPrefix) + std::to_string(number);
}

}  // namespace davrilon
