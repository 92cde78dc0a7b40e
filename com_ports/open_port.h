// Which port a COM name means, opened: the system's own serial device or a
// network serial port, as the PC's settings say.
#pragma once

#include <string_view>

#include "serial_port/serial_port.h"

namespace davrilon {

// Opens the port by its COM name ("COM1" to "COM9"), exclusively. Where it is:
// `configured`, the PC's setting for it (DAVRILON_COM1 ... DAVRILON_COM9),
// names a local device (a path such as "/dev/ttyUSB0" on POSIX, a device
// name such as "COM12" on Windows) or a network serial port
// "rfc2217://HOST:PORT"; without it (empty), COMn is the system's own device
// (/dev/ttyS<n-1> on POSIX, COMn itself on Windows). `lock_dir`: where a
// local port's UUCP lock goes (DAVRILON_LOCK_DIR; empty: the system's own).
PortOpenResult OpenSerialPort(std::string_view com_name, const std::string& configured,
                              const std::string& lock_dir);

}  // namespace davrilon
