#include "com_ports/open_port.h"

#include <cstdlib>
#include <system_error>

#include "com_ports/port_location.h"
#include "local_port/local_port.h"
#include "network_port/rfc2217_port.h"
#include "os/system_errors.h"

namespace davrilon {

PortOpenResult OpenSerialPort(std::string_view com_name) {
  const auto variable = PortVariable(com_name);
  const char* configured = variable ? std::getenv(variable->c_str()) : nullptr;
  const auto location = PortLocation(com_name, configured);
  if (!variable || !location)
    return {nullptr, SystemErrorNumber(std::errc::no_such_file_or_directory), "not a COM port name",
            ""};
  const bool from_variable = configured != nullptr && *configured != '\0';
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
    result = OpenLocalPort(*location, from_variable ? *variable : std::string());
  }
  result.location = *location;
  return result;
}

}  // namespace davrilon
