#include <gtest/gtest.h>

#include <string>

#include "com_ports/port_location.h"

namespace davrilon {
namespace {

// Without a variable, COMn is the COM name itself.
TEST(PortLocation, SystemDeviceOfEachComNumber) {
  struct Case {
    int number;
    const char* device;
  };
  const Case cases[] = {{1, "COM1"}, {2, "COM2"}, {9, "COM9"}};
  for (const auto& c : cases)
    EXPECT_EQ(SystemPortDevice(c.number), c.device) << c.number;
}

}  // namespace
}  // namespace davrilon
