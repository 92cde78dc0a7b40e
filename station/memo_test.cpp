/*
 * Tests WriteMemo on a temporary store directory. A second write replaces the first text entirely,
 * and each failed write adds its own log line.
 */
#include "station/memo.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/temp_dir.h"

namespace davrilon {
namespace {

TEST(WriteMemoTest, TheFileHoldsTheLastTextAloneWithNoLineEnd) {
  TempDir dir;
  // WriteMemo does not create the INFO directory itself.
  std::filesystem::create_directories(dir.path() / "INFO");
  StoreFiles files(dir.path());
  EventLog log;
  ASSERT_EQ(log.Open(dir.path() / "davrilon.log"), std::error_code());

  WriteMemo(files, log, "INFO\\ODCZYT.KAS", "Z CENTRUM 100 %");
  WriteMemo(files, log, "INFO\\ODCZYT.KAS", "DO CENTRUM 0 %");
  EXPECT_EQ(dir.Read("INFO/ODCZYT.KAS"), "DO CENTRUM 0 %");
  // A successful write logs nothing.
  EXPECT_EQ(dir.Read("davrilon.log"), "");
}

TEST(WriteMemoTest, AFileThatCannotBeCreatedIsLoggedEveryTime) {
  TempDir dir;  // no INFO directory
  StoreFiles files(dir.path());
  EventLog log;
  ASSERT_EQ(log.Open(dir.path() / "davrilon.log"), std::error_code());

  WriteMemo(files, log, "INFO\\ODCZYT.KAS", "Z CENTRUM 1 %");
  WriteMemo(files, log, "INFO\\ODCZYT.KAS", "Z CENTRUM 2 %");
  EXPECT_EQ(dir.Read("davrilon.log"), "Nie stworzono pliku memo\r\nNie stworzono pliku memo\r\n");
}

}  // namespace
}  // namespace davrilon
