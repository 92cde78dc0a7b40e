#include <gtest/gtest.h>

#include <cerrno>

#include "os/diagnostics.h"

namespace davrilon {
namespace {

// The IT person's line names the error as the C library does, in small
// letters, and by its number.
TEST(ErrorText, NamesAnErrnoValueInWordsAndNumber) {
  EXPECT_EQ(ErrorText(ECONNREFUSED), "connection refused (111)");
  EXPECT_EQ(ErrorText(ENOENT), "no such file or directory (2)");
}

}  // namespace
}  // namespace davrilon
