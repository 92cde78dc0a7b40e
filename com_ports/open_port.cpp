/*
 * Turns a COM name and its setting into an opened port. PortVariable and PortLocation first check
 * that the name is COM1 to COM9; a location with the rfc2217 scheme goes to the network backend,
 * and any other location to a local device.
 */
#include "com_ports/open_port.h"

#include <system_error>

#include "com_ports/port_location.h"
#include "local_port/local_port.h"
#include "network_port/rfc2217_port.h"
#include "os/system_errors.h"

namespace davrilon {

PortOpenResult OpenSerialPort(std::string_view com_name, const std::string& configured,
                              const std::string& lock_dir) {
  const auto variable = PortVariable(com_name);
  const auto location = PortLocation(com_name, configured.c_str());
  // Both are empty together for a bad name; this result has no port and an empty location.
  if (!variable || !location)
    return {nullptr, SystemErrorNumber(std::errc::no_such_file_or_directory), "not a COM port name",
            ""};
  // The variable's name is passed to the local port only when the location came from the setting.
  const bool from_variable = !configured.empty();
  PortOpenResult result;
  if (HasNetworkPortScheme(*location)) {
    const auto address = ParseNetworkPortAddress(*location);
    if (!address) {
      result = {nullptr, SystemErrorNumber(std::errc::invalid_argument),
                *variable + " is not a well-formed rfc2217://HOST:PORT", ""};
    } else {
      result = OpenRfc2217Port(*address);
    }
  } else {
    result = OpenLocalPort(*location, from_variable ? *variable : std::string(), lock_dir);
  }
  // Set after either branch, so a failed open still shows what was tried.
  result.location = *location;
  return result;
}

}  // namespace davrilon
