// The Win32 serial port's own pieces, apart so that tests reach them: how the
// station's settings and time-outs go into the system's records, and the port
// around a handle.
#pragma once

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1  // as the C++ library defines it
#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "serial_port/serial_port.h"

namespace davrilon {

// The device name CreateFileA takes for a COM device: "COM1" is "\\.\COM1"
// (the only form that reaches COM10 and above); a name already in that form
// stays. Nothing for a text that names no COM device ("/dev/ttyS0", "LPT1").
std::optional<std::string> Win32DeviceName(const std::string& location);

// What setting the line makes of the settings the port had, as the POSIX
// build's raw mode does: every byte value passes unchanged (binary, no XON/XOFF, no parity
// check or error character, NUL bytes kept, DSR not looked at for received
// bytes, errors do not stop transfers), DTR and RTS are raised while the port
// is open, and hardware flow control stays as it was.
void MakeRaw(DCB& dcb);

// Writes the four line settings into the block, keeping every other field;
// false, with the block untouched, when a port cannot have them (1.5 stop bits
// go only with 5-bit bytes, 2 stop bits only with 6 to 8).
bool ApplyLineSettings(const LineSettings& settings, DCB& dcb);
LineSettings LineSettingsOf(const DCB& dcb);

// The station's time-outs are those of the system's record, field by field.
COMMTIMEOUTS CommTimeoutsOf(const PortTimeouts& timeouts);
PortTimeouts PortTimeoutsOf(const COMMTIMEOUTS& timeouts);

// The port around an open handle, which it owns: its calls are the system's
// serial calls on it, its errors GetLastError's numbers.
std::unique_ptr<SerialPort> MakeWin32Port(HANDLE handle);

}  // namespace davrilon
