/*
 * Maps the failures the station names itself to the Windows error numbers that the system reports
 * for the same failure. Sockets get Winsock codes and files and handles get Win32 codes, so logs
 * read like those of real system calls.
 */
#include "os/system_errors.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1  // as the C++ library defines it
#include <windows.h>
#include <winsock2.h>

namespace davrilon {

std::uint32_t SystemErrorNumber(std::errc failure) {
  switch (failure) {
    case std::errc::timed_out:
      return WSAETIMEDOUT;
    case std::errc::connection_refused:
      return WSAECONNREFUSED;
    case std::errc::connection_reset:
      return WSAECONNRESET;
    case std::errc::broken_pipe:
      // A closed peer shows up on Windows sockets as an aborted connection, not as a broken pipe.
      return WSAECONNABORTED;
    case std::errc::host_unreachable:
      return WSAEHOSTUNREACH;
    case std::errc::protocol_error:
      return ERROR_BAD_NET_RESP;
    case std::errc::invalid_argument:
      return ERROR_INVALID_PARAMETER;
    case std::errc::bad_file_descriptor:
      return ERROR_INVALID_HANDLE;
    case std::errc::no_such_file_or_directory:
      return ERROR_FILE_NOT_FOUND;
    case std::errc::device_or_resource_busy:
      // Opening a port that is held elsewhere fails with access denied on Windows, so a busy
      // device is reported the same way.
      return ERROR_ACCESS_DENIED;
    default:
      // Any failure not listed is a general failure.
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace davrilon
