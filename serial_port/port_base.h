// What every serial port backend shares: the closed state, the last error
// number and the time-outs, so that "every call on a closed port fails without
// touching any device, and Close() happens once" holds in one place.
#pragma once

#include <cstdint>
#include <system_error>

#include "os/system_errors.h"
#include "serial_port/serial_port.h"

namespace davrilon {

class PortBase : public SerialPort {
 public:
  // The time-outs are kept here and applied by the backend's own waits; a
  // backend whose system applies them itself overrides both.
  bool GetTimeouts(PortTimeouts& timeouts) override {
    if (!Usable())
      return false;
    timeouts = timeouts_;
    return true;
  }
  bool SetTimeouts(const PortTimeouts& timeouts) override {
    if (!Usable())
      return false;
    timeouts_ = timeouts;
    return true;
  }

  void Close() final {
    if (closed_)
      return;
    closed_ = true;
    Release();
  }
  bool is_closed() const final { return closed_; }
  std::uint32_t last_error() const final { return last_error_; }

 protected:
  // Lets go of the device; called once, by Close().
  virtual void Release() = 0;

  // Keeps the system's error number of a failed call.
  bool Fail(std::uint32_t error) {
    last_error_ = error;
    return false;
  }
  // A failure the port names itself, under the system's number for it.
  bool Fail(std::errc failure) { return Fail(SystemErrorNumber(failure)); }
  // False (the system's number for a closed handle) once the port is closed.
  bool Usable() { return closed_ ? Fail(std::errc::bad_file_descriptor) : true; }

  PortTimeouts timeouts_{};

 private:
  bool closed_ = false;
  std::uint32_t last_error_ = 0;
};

}  // namespace davrilon
