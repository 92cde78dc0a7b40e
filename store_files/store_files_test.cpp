/*
 * Tests StoreFiles against a temporary directory: lookups ignore case and either separator, a new
 * file keeps its given case inside an existing directory, and a directory is not a present file. A
 * FileOps that fails at a chosen step checks that a power-cut safe write always leaves one whole
 * version under the name. Protected station files refuse writes in any spelling, and a file is
 * taken only after its writer closes it.
 */
#include "store_files/store_files.h"

#include <gtest/gtest.h>

#include "test_support/failing_file_ops.h"
#include "test_support/file_system.h"
#include "test_support/temp_dir.h"

namespace davrilon {
namespace {

TEST(StoreFiles, FindsExistingEntriesIgnoringCase) {
  TempDir dir;
  dir.Write("Info/Obsluga.pc", "guard");
  dir.Write("KONIEC.PC", "x");
  StoreFiles files(dir.path());
  EXPECT_EQ(files.ReadFirstLine("INFO\\OBSLUGA.PC", 9), "guard");
  EXPECT_TRUE(files.IsPresent("koniec.pc"));
  EXPECT_EQ(files.ReadFirstLine("koniec.pc", 9), "x");
  EXPECT_TRUE(files.Remove("Koniec.Pc"));
  EXPECT_FALSE(dir.Exists("KONIEC.PC"));
  EXPECT_FALSE(files.Remove("koniec.pc")) << "nothing left to delete";
}

TEST(StoreFiles, NewFilesTakeTheCaseGivenInsideTheExistingDirectory) {
  TempDir dir;
  dir.Write("detal/.keep", "");
  StoreFiles files(dir.path());
  // The existing lowercase directory serves for "DETAL", while the new file's own name keeps its
  // capitals.
  ASSERT_EQ(files.WriteWhole("DETAL\\START.PC", "abc"), Written::kDone);
  EXPECT_EQ(dir.Read("detal/START.PC"), "abc");
}

TEST(StoreFiles, DirectoryIsNotAPresentFile) {
  TempDir dir;
  dir.Write("koniec.pc/inner", "");
  EXPECT_FALSE(StoreFiles(dir.path()).IsPresent("koniec.pc"));
}

TEST(StoreFiles, FirstLineDropsCarriageReturnsAndStopsAtTheLimit) {
  TempDir dir;
  dir.Write("POSTEP.PC", "1\r2345\r\nsecond");
  StoreFiles files(dir.path());
  // Carriage returns count for nothing: with a limit of 2, "1\r2345\r\n" yields "12"; with 80 the
  // line runs to the line feed and gives "12345".
  EXPECT_EQ(files.ReadFirstLine("POSTEP.PC", 2), "12");
  EXPECT_EQ(files.ReadFirstLine("POSTEP.PC", 80), "12345");
  EXPECT_EQ(files.ReadFirstLine("MISSING.PC", 2), std::nullopt);
}

namespace fs = std::filesystem;

// Whatever step of putting a new file in place fails, and whenever the power
// goes, the name holds one whole file: the previous one or the new one.
TEST(StoreFilesCommit, TheNameAlwaysHoldsOneWholeVersion) {
  using Step = FailingFileOps::Step;
  const std::string previous = "previous complete file";
  const std::string next(100000, 'n');
  // Each step that may fail, paired with what the name holds at the end: a failure at the
  // directory sync comes after the rename, so the new version is already in place although the
  // write reports kWriteFailed.
  struct Case {
    std::optional<Step> failing;
    bool new_version_at_end;
  };
  for (const Case& c :
       {Case{Step::kWrite, false}, Case{Step::kFlush, false}, Case{Step::kSync, false},
        Case{Step::kRename, false}, Case{Step::kSyncDirectory, true}, Case{std::nullopt, true}}) {
    // Each case runs both over a previous version and with nothing under the name.
    for (bool existed : {true, false}) {
      TempDir dir;
      if (existed)
        dir.Write("CENNIK.ZIP", previous);
      StoreFiles files(dir.path());
      FailingFileOps ops;
      ops.name = "CENNIK.ZIP";
      ops.fail_at = c.failing;
      std::vector<std::string> seen;  // the name's content before each step
      // Snapshots before every step expose each intermediate state of the name, not only the final
      // one.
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
      // No snapshot may be partial: each is the previous file (or "(none)") or the whole new
      // content.
      for (const std::string& content : seen)
        EXPECT_TRUE(content == before || content == next) << label << ": " << content.size();
      EXPECT_EQ(seen.back(), c.new_version_at_end ? next : before) << label;
      // Neither success nor failure leaves the .part file beside the name.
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

TEST(StoreFiles, TheStationsOwnFilesAreKnownInEverySpelling) {
  TempDir dir;
  dir.Write("davrilon.log", "");
  dir.Write("INFO/OBSLUGA.PC", "");
  dir.Write("DAVRILON", "the program");
  StoreFiles files(dir.path());
  files.ProtectStationFile("davrilon.log");
  files.ProtectStationFile("MODEM.CFG");  // not there yet: found by its name
  files.ProtectStationFile("INFO\\OBSLUGA.PC");
  // The absolute path below the root also protects the same file by its store name, here spelled
  // "Davrilon".
  files.ProtectStationPath(dir.path() / "DAVRILON");
  struct Case {
    const char* name;
    bool own;
  };
  // Case, trailing blanks and dots, "." components and either separator still match a protected
  // entry; a longer name or the same last component in another directory does not.
  for (const Case& c :
       {Case{"davrilon.log", true}, Case{"DAVRILON.LOG", true}, Case{"davrilon.log  ", true},
        Case{"modem.cfg", true}, Case{"MODEM.CFG.", true}, Case{"info\\obsluga.pc", true},
        Case{"INFO/./OBSLUGA.PC", true}, Case{"Davrilon", true}, Case{"davrilon.log.bak", false},
        Case{"DANE\\MODEM.CFG", false}, Case{"CENNIK.ZIP", false}}) {
    EXPECT_EQ(files.IsStationFile(c.name), c.own) << c.name;
    if (c.own) {
      EXPECT_EQ(files.WriteWhole(c.name, "centre"), Written::kNotCreated) << c.name;
    }
  }
  // The refused writes left the protected bytes unchanged and created nothing for the absent
  // MODEM.CFG.
  EXPECT_EQ(dir.Read("DAVRILON"), "the program");
  EXPECT_FALSE(dir.Exists("MODEM.CFG"));
}

TEST(StoreFiles, AFileStillOpenForWritingIsNotTakenUntilItsWriterClosesIt) {
  TempDir dir;
  StoreFiles files(dir.path());
  HeldWriter writer;
  ASSERT_TRUE(writer.Open(dir.path() / "POSTEP.PC"));
  ASSERT_TRUE(writer.Put("1"));
  EXPECT_EQ(files.TakeWhenClosed("POSTEP.PC", 2), std::nullopt);
  EXPECT_TRUE(dir.Exists("POSTEP.PC")) << "left for its writer";
  ASSERT_TRUE(writer.Put("2\r\n"));
  writer.Close();
  // After the close the lowercase name finds the file, at most 2 characters of its first line are
  // read and the file is deleted, so a third take finds nothing.
  EXPECT_EQ(files.TakeWhenClosed("postep.pc", 2), "12");
  EXPECT_FALSE(dir.Exists("POSTEP.PC"));
  EXPECT_EQ(files.TakeWhenClosed("POSTEP.PC", 2), std::nullopt) << "taken once";
}

}  // namespace
}  // namespace davrilon
