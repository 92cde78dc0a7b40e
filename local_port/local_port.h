// The system's own serial devices, behind OpenSerialPort: each system has its
// own kind of device name and its own way of opening one.
#pragma once

#include <string>

#include "serial_port/serial_port.h"

namespace davrilon {

// Opens the local device at `location` (what PortLocation gave for the COM
// name). `variable` names the environment variable when the location came
// from one, for the reason of a refusal; empty otherwise. `lock_dir`: where
// the UUCP lock goes on POSIX (empty: the system's own lock directory).
PortOpenResult OpenLocalPort(const std::string& location, const std::string& variable,
                             const std::string& lock_dir);

}  // namespace davrilon
