#include "os/system_errors.h"

namespace davrilon {

// The std::errc values are the errno values themselves.
std::uint32_t SystemErrorNumber(std::errc failure) {
  return static_cast<std::uint32_t>(failure);
}

}  // namespace davrilon
