// What the store's files do on a POSIX file system: names that differ only
// in case, links, FIFOs, permission bits and leases.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store_files/store_files.h"
#include "test_support/temp_dir.h"

namespace davrilon {
namespace {

namespace fs = std::filesystem;

TEST(StoreFiles, ResolvesEachComponentToTheSpellingOnDisk) {
  TempDir dir;
  dir.Write("Info/Obsluga.pc", "");
  dir.Write("KONIEC.PC", "x");
  StoreFiles files(dir.path());
  EXPECT_EQ(files.Resolve("INFO\\OBSLUGA.PC"), dir.path() / "Info" / "Obsluga.pc");
  EXPECT_TRUE(files.IsPresent("koniec.pc"));
  EXPECT_EQ(files.ReadFirstLine("koniec.pc", 9), "x");
  EXPECT_TRUE(files.Remove("Koniec.Pc"));
  EXPECT_FALSE(dir.Exists("KONIEC.PC"));
}

TEST(StoreFiles, ExactSpellingWinsWhenSeveralEntriesDifferOnlyInCase) {
  TempDir dir;
  dir.Write("rano.pc", "lower");
  dir.Write("RANO.PC", "upper");
  StoreFiles files(dir.path());
  EXPECT_EQ(files.ReadFirstLine("RANO.PC", 9), "upper");
  EXPECT_EQ(files.ReadFirstLine("rano.pc", 9), "lower");
  EXPECT_EQ(files.ReadFirstLine("Rano.pc", 9), "upper") << "else the first in name order";
}

TEST(StoreFiles, RemoveDeletesEverySpellingOfTheName) {
  TempDir dir;
  dir.Write("koniec.pc", "");
  dir.Write("KONIEC.PC", "");
  dir.Write("Koniec.pc.bak", "");
  StoreFiles files(dir.path());
  EXPECT_TRUE(files.Remove("koniec.pc"));
  EXPECT_FALSE(files.IsPresent("koniec.pc"));
  EXPECT_FALSE(dir.Exists("KONIEC.PC"));
  EXPECT_TRUE(dir.Exists("Koniec.pc.bak")) << "only the same name is a spelling of it";
  EXPECT_FALSE(files.Remove("koniec.pc")) << "nothing left to delete";
}

// Names that would lead out of the store through a link, or that name what
// is not a regular file, whichever way the name is resolved.
class BeneathTheStore : public ::testing::TestWithParam<StoreFiles::Resolution> {
 protected:
  BeneathTheStore() : files(store.path(), GetParam()) {
    outside.Write("x.txt", "outside");
    outside.Write("secret", "secret");
    store.Write("REAL.TXT", "real");
    store.Write("DANE/F.TXT", "f");
    fs::create_directory_symlink(outside.path(), store.path() / "LINK");
    fs::create_symlink(outside.path() / "secret", store.path() / "OUT.TXT");
    fs::create_symlink(store.path() / "REAL.TXT", store.path() / "INNER.TXT");
    fs::create_symlink("../REAL.TXT", store.path() / "DANE" / "UP.TXT");
    mkfifo((store.path() / "FIFO.PC").c_str(), 0644);
    // A writer that never writes: an open that waits for one would end at
    // once, so a FIFO that is wrongly opened shows as opened, not as a hang.
    fifo_holder = open((store.path() / "FIFO.PC").c_str(), O_RDWR | O_NONBLOCK);
  }
  ~BeneathTheStore() override { close(fifo_holder); }

  TempDir store;
  TempDir outside;
  StoreFiles files;
  int fifo_holder = -1;
};

TEST_P(BeneathTheStore, NoNameFromTheCentreLeavesTheStoreOrOpensAnythingButARegularFile) {
  constexpr Links kCentre = Links::kRefused;
  struct Case {
    const char* name;
    bool opens;
  };
  for (const Case& c :
       {Case{"REAL.TXT", true}, Case{"dane\\f.txt", true}, Case{"LINK\\x.txt", false},
        Case{"link\\X.TXT", false}, Case{"OUT.TXT", false}, Case{"INNER.TXT", false},
        Case{"DANE\\UP.TXT", false}, Case{"FIFO.PC", false}, Case{"DANE", false}}) {
    EXPECT_EQ(files.OpenForReading(c.name, kCentre) != nullptr, c.opens) << c.name;
    EXPECT_EQ(files.IsPresent(c.name, kCentre), c.opens) << c.name;
    // Should the FIFO be opened after all, its read finds a line at once.
    ASSERT_EQ(write(fifo_holder, "FIFO\n", 5), 5);
    EXPECT_EQ(files.ReadFirstLine(c.name, 80, kCentre).has_value(), c.opens) << c.name;
    EXPECT_EQ(files.CreateNew(c.name, Durability::kWhole, kCentre) != nullptr, c.opens) << c.name;
  }
  EXPECT_EQ(files.WriteWhole("LINK\\x.txt", "centre", Durability::kWhole, kCentre),
            Written::kNotCreated);
  EXPECT_EQ(files.WriteWhole("OUT.TXT", "centre", Durability::kWhole, kCentre),
            Written::kNotCreated);
  EXPECT_FALSE(files.Remove("LINK\\x.txt", kCentre));
  EXPECT_EQ(outside.Read("x.txt"), "outside");
  EXPECT_EQ(outside.Read("secret"), "secret");
  EXPECT_EQ(store.Read("REAL.TXT"), "real");
}

// An IT person may keep INFO or DETAL elsewhere and link them into the store:
// the station's own names go through such links as the system opens them.
TEST_P(BeneathTheStore, TheStationsOwnNamesGoThroughLinksAsTheSystemOpensThem) {
  EXPECT_EQ(files.WriteWhole("LINK\\ODCZYT.KAS", "Z CENTRUM 5 %"), Written::kDone);
  EXPECT_EQ(outside.Read("ODCZYT.KAS"), "Z CENTRUM 5 %");
  EXPECT_EQ(files.ReadFirstLine("link\\x.txt", 80), "outside");
  EXPECT_TRUE(files.IsPresent("OUT.TXT"));
  EXPECT_TRUE(files.Remove("LINK\\ODCZYT.KAS"));
  EXPECT_FALSE(fs::exists(outside.path() / "ODCZYT.KAS"));
  // Only a regular file is opened, through a link or not.
  EXPECT_FALSE(files.IsPresent("FIFO.PC"));
  EXPECT_FALSE(files.IsPresent("DANE"));
  // A name that is itself a link is written where it leads; the link stays.
  EXPECT_EQ(files.WriteWhole("OUT.TXT", "through the link"), Written::kDone);
  EXPECT_EQ(outside.Read("secret"), "through the link");
  EXPECT_TRUE(fs::is_symlink(store.path() / "OUT.TXT"));
  fs::create_symlink(outside.path() / "NOT_YET.PC", store.path() / "DANE" / "NEW.PC");
  EXPECT_EQ(files.WriteWhole("DANE\\NEW.PC", "made"), Written::kDone);
  EXPECT_EQ(outside.Read("NOT_YET.PC"), "made");
  EXPECT_TRUE(fs::is_symlink(store.path() / "DANE" / "NEW.PC"));
}

TEST_P(BeneathTheStore, APlantedPartLinkIsReplacedNotWrittenThrough) {
  fs::create_symlink(outside.path() / "secret", store.path() / "CENNIK.ZIP.part");
  ASSERT_EQ(files.WriteWhole("CENNIK.ZIP", "new"), Written::kDone);
  EXPECT_EQ(store.Read("CENNIK.ZIP"), "new");
  EXPECT_EQ(outside.Read("secret"), "secret");
  EXPECT_FALSE(fs::exists(fs::symlink_status(store.path() / "CENNIK.ZIP.part")));
}

INSTANTIATE_TEST_SUITE_P(StoreFiles, BeneathTheStore,
                         ::testing::Values(StoreFiles::Resolution::kKernel,
                                           StoreFiles::Resolution::kWalk),
                         [](const ::testing::TestParamInfo<StoreFiles::Resolution>& param) {
                           return param.param == StoreFiles::Resolution::kKernel ? "Kernel"
                                                                                 : "Walk";
                         });

TEST(StoreFiles, AReplacedFileKeepsItsPermissionBitsAndANewOneGetsTheUsualMode) {
  TempDir dir;
  dir.Write("ZELPO.EXE", "old program");
  fs::permissions(dir.path() / "ZELPO.EXE", fs::perms(0750));
  StoreFiles files(dir.path());
  ASSERT_EQ(files.WriteWhole("zelpo.exe", "new program"), Written::kDone);
  ASSERT_EQ(files.WriteWhole("CENNIK.ZIP", "prices"), Written::kDone);

  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "ZELPO.EXE").c_str(), &st), 0) << "found in the case it has";
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(dir.Read("ZELPO.EXE"), "new program");
  ASSERT_EQ(stat((dir.path() / "CENNIK.ZIP").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

// The names of a directory are read again only when it has changed, yet a
// file that another program leaves under another spelling is found at the
// next look, in a directory that changed long ago or a moment ago.
TEST(StoreFiles, AFileLeftUnderAnotherSpellingIsFoundAtTheNextLook) {
  for (bool settled : {true, false}) {
    TempDir dir;
    if (settled) {
      const timespec an_hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, dir.path().c_str(), an_hour_ago, 0), 0);
    }
    StoreFiles files(dir.path());
    EXPECT_FALSE(files.IsPresent("koniec.pc")) << settled;
    EXPECT_FALSE(files.IsPresent("koniec.pc")) << settled;
    dir.Write("KONIEC.PC", "");
    EXPECT_TRUE(files.IsPresent("koniec.pc")) << settled;
    ASSERT_TRUE(files.Remove("koniec.pc"));
    EXPECT_FALSE(files.IsPresent("koniec.pc")) << settled;
  }
}

}  // namespace
}  // namespace davrilon
