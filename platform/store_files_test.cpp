/*
 * Tests StoreFiles, which maps names written with backslashes onto files under a store directory.
 * Each component is matched ignoring case, and an exact spelling wins. The tests check
 * confinement: absolute names, drive letters, climbing "..", symbolic links and non-regular files
 * are all refused, under both kernel and walking resolution. They also check that WriteWhole
 * stages content in a ".part" file and renames it so that the name always holds a whole version,
 * that replaced files keep their mode, and that protected station files are never written.
 */
#include "platform/store_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fakes/failing_file_ops.h"
#include "testing/temp_dir.h"

namespace davrilon {
namespace {

// Each component is matched on its own, so "INFO\\OBSLUGA.PC" resolves to the existing
// "Info/Obsluga.pc".
TEST(StoreFiles, FindsExistingEntriesIgnoringCaseComponentByComponent) {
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

// Only the existing directory "detal" keeps its own case; the new leaf is created as "START.PC",
// exactly as given.
TEST(StoreFiles, NewFilesTakeTheCaseGivenInsideTheExistingDirectory) {
  TempDir dir;
  dir.Write("detal/.keep", "");
  StoreFiles files(dir.path());
  ASSERT_EQ(files.WriteWhole("DETAL\\START.PC", "abc"), Written::kDone);
  EXPECT_EQ(dir.Read("detal/START.PC"), "abc");
}

// "Rano.pc" matches neither entry exactly, so the first in byte order is chosen; "RANO.PC" sorts
// before "rano.pc" because upper-case letters have lower codes.
TEST(StoreFiles, ExactSpellingWinsWhenSeveralEntriesDifferOnlyInCase) {
  TempDir dir;
  dir.Write("rano.pc", "lower");
  dir.Write("RANO.PC", "upper");
  StoreFiles files(dir.path());
  EXPECT_EQ(files.ReadFirstLine("RANO.PC", 9), "upper");
  EXPECT_EQ(files.ReadFirstLine("rano.pc", 9), "lower");
  EXPECT_EQ(files.ReadFirstLine("Rano.pc", 9), "upper") << "else the first in name order";
}

// Both case variants are deleted. The ".bak" file differs by more than case, so it survives, and a
// second Remove finds nothing and returns false.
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

TEST(StoreFiles, DirectoryIsNotAPresentFile) {
  TempDir dir;
  dir.Write("koniec.pc/inner", "");
  EXPECT_FALSE(StoreFiles(dir.path()).IsPresent("koniec.pc"));
}

// The limit counts kept characters: with limit 2, "1\r2" yields "12". With limit 80, reading stops
// at the newline, giving "12345".
TEST(StoreFiles, FirstLineDropsCarriageReturnsAndStopsAtTheLimit) {
  TempDir dir;
  dir.Write("POSTEP.PC", "1\r2345\r\nsecond");
  StoreFiles files(dir.path());
  EXPECT_EQ(files.ReadFirstLine("POSTEP.PC", 2), "12");
  EXPECT_EQ(files.ReadFirstLine("POSTEP.PC", 80), "12345");
  EXPECT_EQ(files.ReadFirstLine("MISSING.PC", 2), std::nullopt);
}

TEST(StoreFiles, NamesFromTheLineMustStayInsideTheStore) {
  struct Case {
    const char* name;
    bool inside;
  };
  // Rejected: rooted names in either separator style, drive-letter prefixes with or without a
  // separator, and ".." that climbs above the root even after a descent ("DANE\\..\\.." ends one
  // level above). Empty and "." are rejected too.
  for (const Case& c :
       {Case{"CENNIK.ZIP", true}, Case{"DANE\\CENNIK.ZIP", true}, Case{"dane/./x.zip", true},
        Case{"\\WINDOWS\\X.DLL", false}, Case{"/etc/passwd", false}, Case{"C:X.ZIP", false},
        Case{"c:\\x.zip", false}, Case{"..\\X.ZIP", false}, Case{"DANE\\..\\..\\X", false},
        Case{"", false}, Case{".", false}}) {
    EXPECT_EQ(IsNameInsideStore(c.name), c.inside) << c.name;
  }
}

namespace fs = std::filesystem;

// Names that would lead out of the store through a link, or that name what
// is not a regular file, whichever way the name is resolved.
class BeneathTheStore : public ::testing::TestWithParam<StoreFiles::Resolution> {
 protected:
  // Builds every kind of escape: a directory link out, a file link out, an absolute link to a file
  // inside, a relative link that climbs back to REAL.TXT, and a FIFO. All of them must be refused.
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

  // store must be declared before files, because the constructor passes store.path() to files.
  TempDir store;
  TempDir outside;
  StoreFiles files;
  int fifo_holder = -1;
};

// Each name is checked through four entry points. Links are refused even when they point back
// inside the store, and the directory DANE is refused as a non-regular file.
TEST_P(BeneathTheStore, NoNameLeavesTheStoreOrOpensAnythingButARegularFile) {
  struct Case {
    const char* name;
    bool opens;
  };
  for (const Case& c :
       {Case{"REAL.TXT", true}, Case{"dane\\f.txt", true}, Case{"LINK\\x.txt", false},
        Case{"link\\X.TXT", false}, Case{"OUT.TXT", false}, Case{"INNER.TXT", false},
        Case{"DANE\\UP.TXT", false}, Case{"FIFO.PC", false}, Case{"DANE", false}}) {
    EXPECT_EQ(files.OpenForReading(c.name) != nullptr, c.opens) << c.name;
    EXPECT_EQ(files.IsPresent(c.name), c.opens) << c.name;
    // Should the FIFO be opened after all, its read finds a line at once.
    ASSERT_EQ(write(fifo_holder, "FIFO\n", 5), 5);
    EXPECT_EQ(files.ReadFirstLine(c.name, 80).has_value(), c.opens) << c.name;
    EXPECT_EQ(files.CreateNew(c.name, Durability::kWhole) != nullptr, c.opens) << c.name;
  }
  // Writes through a linked directory or a linked file report kNotCreated, and the reads below
  // confirm that no target changed.
  EXPECT_EQ(files.WriteWhole("LINK\\x.txt", "centre"), Written::kNotCreated);
  EXPECT_EQ(files.WriteWhole("OUT.TXT", "centre"), Written::kNotCreated);
  EXPECT_FALSE(files.Remove("LINK\\x.txt"));
  EXPECT_EQ(outside.Read("x.txt"), "outside");
  EXPECT_EQ(outside.Read("secret"), "secret");
  EXPECT_EQ(store.Read("REAL.TXT"), "real");
}

// The leftover ".part" link is removed rather than written through, so the secret keeps its
// content and nothing remains at the staging name.
TEST_P(BeneathTheStore, APlantedPartLinkIsReplacedNotWrittenThrough) {
  fs::create_symlink(outside.path() / "secret", store.path() / "CENNIK.ZIP.part");
  ASSERT_EQ(files.WriteWhole("CENNIK.ZIP", "new"), Written::kDone);
  EXPECT_EQ(store.Read("CENNIK.ZIP"), "new");
  EXPECT_EQ(outside.Read("secret"), "secret");
  EXPECT_FALSE(fs::exists(fs::symlink_status(store.path() / "CENNIK.ZIP.part")));
}

// Every fixture test runs once per Resolution value, and the lambda names the instances "Kernel"
// and "Walk".
INSTANTIATE_TEST_SUITE_P(StoreFiles, BeneathTheStore,
                         ::testing::Values(StoreFiles::Resolution::kKernel,
                                           StoreFiles::Resolution::kWalk),
                         [](const ::testing::TestParamInfo<StoreFiles::Resolution>& param) {
                           return param.param == StoreFiles::Resolution::kKernel ? "Kernel"
                                                                                 : "Walk";
                         });

// Whatever step of putting a new file in place fails, and whenever the power
// goes, the name holds one whole file: the previous one or the new one.
TEST(StoreFilesCommit, TheNameAlwaysHoldsOneWholeVersion) {
  using Step = FailingFileOps::Step;
  const std::string previous = "previous complete file";
  // A large new version makes any partly written state differ from both allowed contents.
  const std::string next(100000, 'n');
  struct Case {
    std::optional<Step> failing;
    bool new_version_at_end;
  };
  // Failing at kSyncDirectory still returns kWriteFailed, yet the rename has already happened, so
  // the new version is at the name by then.
  for (const Case& c :
       {Case{Step::kWrite, false}, Case{Step::kFlush, false}, Case{Step::kSync, false},
        Case{Step::kRename, false}, Case{Step::kSyncDirectory, true}, Case{std::nullopt, true}}) {
    // Each case is run both over an existing file and with no file present.
    for (bool existed : {true, false}) {
      TempDir dir;
      if (existed)
        dir.Write("CENNIK.ZIP", previous);
      StoreFiles files(dir.path());
      FailingFileOps ops;
      ops.name = "CENNIK.ZIP";
      ops.fail_at = c.failing;
      std::vector<std::string> seen;  // the name's content before each step
      // This hook snapshots the name's content before every step, so a half-written state at any
      // moment would be caught.
      ops.before = [&](Step) {
        seen.push_back(dir.Exists("CENNIK.ZIP") ? dir.Read("CENNIK.ZIP") : "(none)");
      };
      files.SetFileOps(ops);

      const Written written = files.WriteWhole("CENNIK.ZIP", next, Durability::kPowerCutSafe);
      const std::string label = std::to_string(c.failing ? static_cast<int>(*c.failing) : -1) +
                                (existed ? " over a file" : " new");
      EXPECT_EQ(written, c.failing ? Written::kWriteFailed : Written::kDone) << label;
      seen.push_back(dir.Exists("CENNIK.ZIP") ? dir.Read("CENNIK.ZIP") : "(none)");
      const std::string before = existed ? previous : "(none)";
      // Every snapshot must equal the previous version or the new one in full; on failure only the
      // size is printed.
      for (const std::string& content : seen)
        EXPECT_TRUE(content == before || content == next) << label << ": " << content.size();
      EXPECT_EQ(seen.back(), c.new_version_at_end ? next : before) << label;
      EXPECT_FALSE(dir.Exists("CENNIK.ZIP.part")) << label;
      if (!c.failing) {
        // The content is on the disk before it takes the name, and the name
        // is on the disk before the write returns.
        EXPECT_EQ(ops.steps, (std::vector<Step>{Step::kWrite, Step::kFlush, Step::kSync,
                                                Step::kRename, Step::kSyncDirectory}))
            << label;
      }
    }
  }
}

// Replacing ZELPO.EXE keeps its 0750 mode, while the new CENNIK.ZIP gets 0666 reduced by the
// process umask.
TEST(StoreFiles, AReplacedFileKeepsItsPermissionBitsAndANewOneGetsTheUsualMode) {
  TempDir dir;
  dir.Write("ZELPO.EXE", "old program");
  fs::permissions(dir.path() / "ZELPO.EXE", fs::perms(0750));
  StoreFiles files(dir.path());
  ASSERT_EQ(files.WriteWhole("zelpo.exe", "new program"), Written::kDone);
  ASSERT_EQ(files.WriteWhole("CENNIK.ZIP", "prices"), Written::kDone);

  // umask can only be read by setting it, so it is set to 0 and immediately restored.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  // Writing "zelpo.exe" replaced the upper-case file rather than creating a lower-case one beside
  // it.
  ASSERT_EQ(stat((dir.path() / "ZELPO.EXE").c_str(), &st), 0) << "found in the case it has";
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(dir.Read("ZELPO.EXE"), "new program");
  ASSERT_EQ(stat((dir.path() / "CENNIK.ZIP").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

// Protection takes names that do not yet exist, as well as a full path. Matching ignores case,
// trailing blanks and dots, and "." components. A longer name or the same name in another
// directory is not protected.
TEST(StoreFiles, TheStationsOwnFilesAreKnownInEverySpelling) {
  TempDir dir;
  dir.Write("davrilon.log", "");
  dir.Write("INFO/OBSLUGA.PC", "");
  dir.Write("DAVRILON", "the program");
  StoreFiles files(dir.path());
  files.ProtectStationFile("davrilon.log");
  files.ProtectStationFile("MODEM.CFG");  // not there yet: found by its name
  files.ProtectStationFile("INFO\\OBSLUGA.PC");
  files.ProtectStationPath(dir.path() / "DAVRILON");
  struct Case {
    const char* name;
    bool own;
  };
  for (const Case& c :
       {Case{"davrilon.log", true}, Case{"DAVRILON.LOG", true}, Case{"davrilon.log  ", true},
        Case{"modem.cfg", true}, Case{"MODEM.CFG.", true}, Case{"info\\obsluga.pc", true},
        Case{"INFO/./OBSLUGA.PC", true}, Case{"Davrilon", true}, Case{"davrilon.log.bak", false},
        Case{"DANE\\MODEM.CFG", false}, Case{"CENNIK.ZIP", false}}) {
    EXPECT_EQ(files.IsStationFile(c.name), c.own) << c.name;
    if (c.own) {
      // Writing any spelling of a protected name gives kNotCreated, so DAVRILON keeps its content
      // and MODEM.CFG is never created.
      EXPECT_EQ(files.WriteWhole(c.name, "centre"), Written::kNotCreated) << c.name;
    }
  }
  EXPECT_EQ(dir.Read("DAVRILON"), "the program");
  EXPECT_FALSE(dir.Exists("MODEM.CFG"));
}

// Trimming applies to each component ("DANE. \\F.ZIP" becomes "DANE\\F.ZIP"). Inner blanks stay,
// and "." and ".." are left whole, so the inside-store check still sees them.
TEST(StoreFiles, TrailingBlanksAndDotsOfEveryComponentAreDropped) {
  struct Case {
    const char* given;
    const char* taken;
  };
  for (const Case& c : {Case{"CENNIK.ZIP  ", "CENNIK.ZIP"}, Case{"CENNIK.ZIP. .", "CENNIK.ZIP"},
                        Case{"DANE. \\F.ZIP", "DANE\\F.ZIP"}, Case{"A B.ZIP", "A B.ZIP"},
                        Case{"..\\X ", "..\\X"}, Case{".", "."}}) {
    EXPECT_EQ(DropTrailingBlanksAndDots(c.given), c.taken) << c.given;
  }
}

// While a writer holds the file open, TakeWhenClosed returns nullopt and leaves the file. After
// the close it returns the first line within the limit and deletes the file, so a second call
// finds nothing.
TEST(StoreFiles, AFileStillOpenForWritingIsNotTakenUntilItsWriterClosesIt) {
  TempDir dir;
  StoreFiles files(dir.path());
  const int writer = open((dir.path() / "POSTEP.PC").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "1", 1), 1);
  EXPECT_EQ(files.TakeWhenClosed("POSTEP.PC", 2), std::nullopt);
  EXPECT_TRUE(dir.Exists("POSTEP.PC")) << "left for its writer";
  ASSERT_EQ(write(writer, "2\r\n", 3), 3);
  close(writer);
  EXPECT_EQ(files.TakeWhenClosed("postep.pc", 2), "12");
  EXPECT_FALSE(dir.Exists("POSTEP.PC"));
  EXPECT_EQ(files.TakeWhenClosed("POSTEP.PC", 2), std::nullopt) << "taken once";
}

}  // namespace
}  // namespace davrilon
