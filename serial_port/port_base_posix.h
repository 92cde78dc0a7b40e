// What the POSIX serial port backends add to the shared PortBase: their error
// numbers are errno values.
#pragma once

#include <cerrno>
#include <cstdint>

#include "serial_port/port_base.h"

namespace davrilon {

// Error numbers are errno values, logged unsigned.
inline std::uint32_t ErrorNumber(int e) {
  return static_cast<std::uint32_t>(e);
}

}  // namespace davrilon
