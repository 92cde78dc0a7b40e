/*
 * Checks that names other than COM1 to COM9 fail with "not found" before any device is tried.
 */
#include "com_ports/open_port.h"

#include <gtest/gtest.h>

#include <system_error>

#include "os/system_errors.h"

namespace davrilon {
namespace {

TEST(OpenSerialPort, NamesOtherThanCom1ToCom9AreNotFound) {
  // Lower case and device paths count as bad names too.
  for (const char* name : {"COM0", "COM10", "LPT1", "", "/dev/ttyS0", "com1"}) {
    PortOpenResult r = OpenSerialPort(name, "", "");
    EXPECT_EQ(r.port, nullptr) << name;
    EXPECT_EQ(r.error, SystemErrorNumber(std::errc::no_such_file_or_directory)) << name;
  }
}

}  // namespace
}  // namespace davrilon
