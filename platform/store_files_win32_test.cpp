// What the store's files do on Windows: names in Windows-1250, devices and
// streams, read-only files and other programs' sharing.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/store_files.h"
#include "testing/temp_dir.h"

namespace davrilon {
namespace {

namespace fs = std::filesystem;

// Another program's open handle, shared as it chose.
class OtherProgramsHandle {
 public:
  OtherProgramsHandle(const fs::path& path, DWORD access, DWORD share)
      : handle_(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OtherProgramsHandle() {
    if (opened())
      CloseHandle(handle_);
  }
  OtherProgramsHandle(const OtherProgramsHandle&) = delete;
  OtherProgramsHandle& operator=(const OtherProgramsHandle&) = delete;
  bool opened() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// "Cennik łąki.zip" as the centre writes it: Windows-1250 bytes.
constexpr char kPolishName[] = "Cennik \xb3\xb9ki.zip";
constexpr wchar_t kPolishNameOnDisk[] = L"Cennik \u0142\u0105ki.zip";

TEST(StoreFilesWin32, NamesAreTheStoresWindows1250Text) {
  TempDir dir;
  StoreFiles files(dir.path());
  ASSERT_EQ(files.WriteWhole(kPolishName, "prices"), Written::kDone);
  EXPECT_TRUE(fs::exists(dir.path() / kPolishNameOnDisk));
  EXPECT_EQ(files.ReadFirstLine("CENNIK \xa3\xa5KI.ZIP", 80), "prices")
      << "the same name in capitals, as the file system compares it";
  EXPECT_TRUE(files.Remove(kPolishName));
  EXPECT_FALSE(fs::exists(dir.path() / kPolishNameOnDisk));
}

TEST(StoreFilesWin32, DevicesAreNoStoreFilesAndNoStreamIsWritten) {
  TempDir dir;
  dir.Write("CENNIK.ZIP", "prices");
  StoreFiles files(dir.path());
  for (const char* device : {"NUL", "nul.txt", "CON", "DANE\\AUX"}) {
    EXPECT_FALSE(files.IsPresent(device)) << device;
    EXPECT_EQ(files.WriteWhole(device, "centre"), Written::kNotCreated) << device;
  }
  EXPECT_EQ(files.WriteWhole("CENNIK.ZIP:ukryty", "centre"), Written::kNotCreated);
  EXPECT_EQ(dir.Read("CENNIK.ZIP"), "prices");
}

TEST(StoreFilesWin32, AReadOnlyFileIsNotReplaced) {
  TempDir dir;
  dir.Write("ZELPO.EXE", "program");
  ASSERT_TRUE(SetFileAttributesW((dir.path() / "ZELPO.EXE").c_str(), FILE_ATTRIBUTE_READONLY));
  StoreFiles files(dir.path());
  EXPECT_EQ(files.WriteWhole("zelpo.exe", "centre"), Written::kNotCreated);
  SetFileAttributesW((dir.path() / "ZELPO.EXE").c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(dir.Read("ZELPO.EXE"), "program");
}

// A program that reads the file without letting others delete it keeps the
// new version from taking the name: the name keeps the previous one whole,
// and nothing is left beside it.
TEST(StoreFilesWin32, AFileThatAnotherProgramKeepsHoldsItsPreviousVersion) {
  TempDir dir;
  dir.Write("INFO/ODCZYT.KAS", "previous");
  StoreFiles files(dir.path());
  {
    OtherProgramsHandle reader(dir.path() / "INFO" / "ODCZYT.KAS", GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader.opened());
    EXPECT_EQ(files.WriteWhole("INFO\\ODCZYT.KAS", "next"), Written::kWriteFailed);
    EXPECT_EQ(dir.Read("INFO/ODCZYT.KAS"), "previous");
    EXPECT_FALSE(dir.Exists("INFO/ODCZYT.KAS.part"));
  }
  EXPECT_EQ(files.WriteWhole("INFO\\ODCZYT.KAS", "next"), Written::kDone) << "once it is let go";
  EXPECT_EQ(dir.Read("INFO/ODCZYT.KAS"), "next");
}

TEST(StoreFilesWin32, AFileHeldWithoutSharingIsNotPresent) {
  TempDir dir;
  dir.Write("koniec.pc", "");
  StoreFiles files(dir.path());
  {
    OtherProgramsHandle writer(dir.path() / "koniec.pc", GENERIC_WRITE, 0);
    ASSERT_TRUE(writer.opened());
    EXPECT_FALSE(files.IsPresent("KONIEC.PC")) << "it cannot be opened for reading";
    EXPECT_FALSE(files.Remove("KONIEC.PC"));
  }
  EXPECT_TRUE(files.IsPresent("KONIEC.PC"));
}

}  // namespace
}  // namespace davrilon
