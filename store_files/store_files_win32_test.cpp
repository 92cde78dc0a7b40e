// What the store's files do on Windows: names in Windows-1250, devices and
// streams, read-only files and other programs' sharing.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store_files/store_files.h"
#include "test_support/temp_dir.h"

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

// Other programs open the store's files with the C runtime's sharing (read
// and write shared, delete not), which keeps a new version from taking the
// name. The new content then goes into the old file in place, as a plain
// truncating open would put it, and nothing is left beside it. Only a holder
// that does not share writing keeps the previous version.
TEST(StoreFilesWin32, AFileThatAnotherProgramHoldsGetsTheNewContentInPlace) {
  struct Case {
    const char* holder;
    DWORD access;
    DWORD share;
    Written written;
    const char* content;
  };
  for (const Case& c : {Case{"a reader as the C runtime opens", GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, Written::kDone, "next"},
                        Case{"a writer as the C runtime opens", GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, Written::kDone, "next"},
                        Case{"a reader that shares no writing", GENERIC_READ, FILE_SHARE_READ,
                             Written::kWriteFailed, "previous text"}}) {
    TempDir dir;
    dir.Write("INFO/ODCZYT.KAS", "previous text");
    StoreFiles files(dir.path());
    {
      OtherProgramsHandle holder(dir.path() / "INFO" / "ODCZYT.KAS", c.access, c.share);
      ASSERT_TRUE(holder.opened()) << c.holder;
      EXPECT_EQ(files.WriteWhole("INFO\\ODCZYT.KAS", "next"), c.written) << c.holder;
      EXPECT_EQ(files.WriteWhole("INFO\\ODCZYT.KAS", "next", Durability::kPowerCutSafe), c.written)
          << c.holder;
      EXPECT_FALSE(dir.Exists("INFO/ODCZYT.KAS.part")) << c.holder;
    }
    EXPECT_EQ(dir.Read("INFO/ODCZYT.KAS"), c.content) << c.holder;
  }
}

// The same for a file from the centre held by the program that shows it.
TEST(StoreFilesWin32, AHeldReceivedFileTakesTheWholeNewVersion) {
  TempDir dir;
  dir.Write("CENNIK.ZIP", "yesterday's longer price list");
  StoreFiles files(dir.path());
  std::FILE* reader = _wfopen((dir.path() / "CENNIK.ZIP").c_str(), L"rb");
  ASSERT_NE(reader, nullptr);
  std::unique_ptr<NewFile> file = files.CreateNew("CENNIK.ZIP", Durability::kPowerCutSafe);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("today"));
  EXPECT_TRUE(file->Commit());
  file.reset();
  std::fclose(reader);
  EXPECT_EQ(dir.Read("CENNIK.ZIP"), "today");
  EXPECT_FALSE(dir.Exists("CENNIK.ZIP.part"));
}

// A progress value is taken only once its writer has closed the file, and the
// station never holds the file in a way that refuses the companion program's
// own open for writing.
TEST(StoreFilesWin32, AProgressFileIsTakenWithoutLockingItsWriterOut) {
  TempDir dir;
  dir.Write("DETAL/POSTEP.PC", "12");
  StoreFiles files(dir.path());
  {
    std::FILE* writer = _wfopen((dir.path() / "DETAL" / "POSTEP.PC").c_str(), L"a");
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(files.TakeWhenClosed("DETAL\\POSTEP.PC", 2), std::nullopt)
        << "its writer still holds it";
    std::fclose(writer);
  }
  FilePtr reading = files.OpenForReading("DETAL\\POSTEP.PC");
  ASSERT_TRUE(reading);
  std::FILE* writer = _wfopen((dir.path() / "DETAL" / "POSTEP.PC").c_str(), L"w");
  EXPECT_NE(writer, nullptr) << "the station's reading handle lets a writer in";
  if (writer != nullptr)
    std::fclose(writer);
  reading.reset();
  dir.Write("DETAL/POSTEP.PC", "13");
  EXPECT_EQ(files.TakeWhenClosed("DETAL\\POSTEP.PC", 2), "13");
  EXPECT_FALSE(dir.Exists("DETAL/POSTEP.PC"));
}

// A companion program that writes its value back to back, in two writes,
// while the station takes it: every value the station takes is one that was
// written whole. How many of the companion's opens fell on the very moment the
// station took the file away (which no program can open through, as with any
// deletion of the file) is printed.
TEST(StoreFilesWin32, ACompanionWritingBackToBackHasEveryValueTakenWhole) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "DETAL");
  StoreFiles files(dir.path());
  const fs::path path = dir.path() / "DETAL" / "POSTEP.PC";
  constexpr int kWrites = 300;
  std::atomic<int> refused{0};
  std::atomic<bool> done{false};
  std::thread companion([&] {
    for (int i = 0; i < kWrites; ++i) {
      std::FILE* file = _wfopen(path.c_str(), L"w");
      if (file == nullptr) {
        ++refused;
        continue;
      }
      std::fputs("1", file);
      std::fflush(file);
      std::fputs("2", file);
      std::fclose(file);
    }
    done = true;
  });
  int taken = 0;
  std::vector<std::string> wrong;
  for (int look = 0; look < 1000000 && !done; ++look) {
    if (std::optional<std::string> value = files.TakeWhenClosed("DETAL\\POSTEP.PC", 2)) {
      ++taken;
      if (*value != "12")
        wrong.push_back(*value);
    }
  }
  companion.join();
  EXPECT_GT(taken, 0);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << taken
                             << " values read before their writer closed the file, the first: \""
                             << (wrong.empty() ? "" : wrong.front()) << "\"";
  std::printf("companion's opens refused at a deletion: %d of %d; values taken: %d\n",
              refused.load(), kWrites, taken);
}

}  // namespace
}  // namespace davrilon
