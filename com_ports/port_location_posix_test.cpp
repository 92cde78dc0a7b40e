#include <gtest/gtest.h>

#include <string>

#include "com_ports/port_location.h"

namespace davrilon {
namespace {

// Without a variable, COMn is the n-th serial device, counted from 0.
TEST(PortLocation, SystemDeviceOfEachComNumber) {
  struct Case {
    int number;
    const char* device;
  };
  const Case cases[] = {{1, "/dev/ttyS0"}, {2, "/dev/ttyS1"}, {9, "/dev/ttyS8"}};
  for (const auto& c : cases)
    EXPECT_EQ(SystemPortDevice(c.number), c.device) << c.number;
}

}  // namespace
}  // namespace davrilon
