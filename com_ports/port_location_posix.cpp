#include <string>

#include "com_ports/port_location.h"

namespace davrilon {

namespace {
constexpr std::string_view kSerialDevicePrefix = "/dev/ttyS";  // the first is ttyS0
}  // namespace

std::string SystemPortDevice(int number) {
  return std::string(kSerialDevicePrefix) + std::to_string(number - 1);
}

}  // namespace davrilon
