// The system's own error numbers for the failures that the station names
// itself. Code that fails on its own account (a deadline that ran out, a peer
// that broke the protocol, a port already closed) says which failure it was;
// the event log and the diagnostics show the number the system has for it, as
// they show the numbers of the system's own calls.
#pragma once

#include <cstdint>
#include <system_error>

namespace davrilon {

// errno's value on POSIX; on Windows the Winsock or Win32 error that the
// system itself gives for the same failure:
//   timed_out           WSAETIMEDOUT (10060)
//   connection_refused  WSAECONNREFUSED (10061)
//   connection_reset    WSAECONNRESET (10054)
//   broken_pipe         WSAECONNABORTED (10053)
//   host_unreachable    WSAEHOSTUNREACH (10065)
//   protocol_error      ERROR_BAD_NET_RESP (58: the server cannot do what was asked)
//   invalid_argument    ERROR_INVALID_PARAMETER (87)
//   bad_file_descriptor ERROR_INVALID_HANDLE (6: what a call on a closed handle gives)
//   no_such_file_or_directory ERROR_FILE_NOT_FOUND (2)
//   device_or_resource_busy   ERROR_ACCESS_DENIED (5: what opening a port held elsewhere gives)
// and ERROR_GEN_FAILURE (31) for any other.
std::uint32_t SystemErrorNumber(std::errc failure);

}  // namespace davrilon
