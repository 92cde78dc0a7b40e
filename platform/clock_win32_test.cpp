#include <gtest/gtest.h>

#include <ctime>

#include "platform/clock.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1  // as the C++ library defines it
#include <windows.h>

namespace davrilon {
namespace {

// 100 ns steps between 1601-01-01 and the Unix epoch.
constexpr ULONGLONG kEpochInFileTime = 116444736000000000ULL;
constexpr ULONGLONG kFileTimePerSecond = 10000000ULL;

// The local time as the system itself converts it, through its time zone.
SYSTEMTIME SystemLocalTime(std::time_t t) {
  const ULONGLONG ticks = kEpochInFileTime + static_cast<ULONGLONG>(t) * kFileTimePerSecond;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc_time{};
  SYSTEMTIME local{};
  FileTimeToSystemTime(&utc, &utc_time);
  SystemTimeToTzSpecificLocalTime(nullptr, &utc_time, &local);
  return local;
}

// The log's time stamps show the time as the store PC's clock shows it:
// in winter and in summer, and now.
TEST(Win32Clock, LocalTimeIsTheSystemsOwn) {
  const std::time_t now = SystemClock().Now();
  for (std::time_t t :
       {std::time_t{983800989} /* 2001-03-05 */, std::time_t{1719835200} /* 2024-07-01 */, now}) {
    const std::tm local = ToLocalTime(t);
    const SYSTEMTIME expected = SystemLocalTime(t);
    EXPECT_EQ(local.tm_year + 1900, expected.wYear) << t;
    EXPECT_EQ(local.tm_mon + 1, expected.wMonth) << t;
    EXPECT_EQ(local.tm_mday, expected.wDay) << t;
    EXPECT_EQ(local.tm_wday, expected.wDayOfWeek) << t;
    EXPECT_EQ(local.tm_hour, expected.wHour) << t;
    EXPECT_EQ(local.tm_min, expected.wMinute) << t;
    EXPECT_EQ(local.tm_sec, expected.wSecond) << t;
  }
}

}  // namespace
}  // namespace davrilon
