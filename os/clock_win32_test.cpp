#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "os/clock.h"

namespace davrilon {
namespace {

// Sets the C library's time zone for one test, as a store PC's TZ would, and
// puts back what was there.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ"))
      old_ = old;
    _putenv_s("TZ", tz);
    _tzset();
  }
  ~ScopedTimeZone() {
    _putenv_s("TZ", old_ ? old_->c_str() : "");  // empty: no TZ
    _tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// The log's time stamps are in local time, summer time included: one hour
// ahead of UTC in winter in Central Europe, two in summer.
TEST(Win32Clock, LocalTimeFollowsTheTimeZone) {
  ScopedTimeZone zone("CET-1CEST");
  struct Case {
    std::time_t utc;
    int year, month, day, weekday, hour, minute, second;
  };
  const Case cases[] = {
      {983797389, 2001, 3, 5, 1, 14, 3, 9},   // Mon Mar 05 13:03:09 2001 UTC
      {1719835200, 2024, 7, 1, 1, 14, 0, 0},  // Mon Jul 01 12:00:00 2024 UTC
  };
  for (const Case& c : cases) {
    const std::tm local = ToLocalTime(c.utc);
    EXPECT_EQ(local.tm_year + 1900, c.year) << c.utc;
    EXPECT_EQ(local.tm_mon + 1, c.month) << c.utc;
    EXPECT_EQ(local.tm_mday, c.day) << c.utc;
    EXPECT_EQ(local.tm_wday, c.weekday) << c.utc;
    EXPECT_EQ(local.tm_hour, c.hour) << c.utc;
    EXPECT_EQ(local.tm_min, c.minute) << c.utc;
    EXPECT_EQ(local.tm_sec, c.second) << c.utc;
  }
}

}  // namespace
}  // namespace davrilon
