/*
 * Maps a location to a local POSIX device: only absolute paths go on to OpenTermiosPort, and
 * anything else fails with EINVAL and a reason naming the variable.
 */
#include <cerrno>

#include "local_port/local_port.h"
#include "local_port/serial_termios_posix.h"

namespace davrilon {

PortOpenResult OpenLocalPort(const std::string& location, const std::string& variable,
                             const std::string& lock_dir) {
  // "COM1", "127.0.0.1:7801", "socket://..." are no file names to try.
  if (!location.starts_with('/'))
    return {nullptr, static_cast<std::uint32_t>(EINVAL),
            variable + " is neither a device path (/dev/...) nor rfc2217://HOST:PORT", ""};
  return OpenTermiosPort(location, lock_dir);
}

}  // namespace davrilon
