// The request block and the three forms of the local hand-off.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "exchange/exchange.h"
#include "exchange/exchange_state.h"
#include "station/companion.h"
#include "test_support/exchange_fixture.h"
#include "test_support/failing_file_ops.h"

namespace davrilon {
namespace {

using test_support::ExchangeTest;
using test_support::MakeBlock;
using test_support::MakeDownload;
using test_support::Pattern;
using test_support::RequestBlock;

// Fixture for the request tests. It adds one Exchange bound to ExchangeTest's station and port, so
// tests can call ReadRequest, HandOff and PrepareUpload one at a time instead of going through the
// whole RunExchange.
class RequestTest : public ExchangeTest {
 protected:
  // Plain substring test on whole log texts. A multi-line fragment passes only if its lines sit
  // together and in that order.
  static bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  // The upload header block that says "nothing comes": block number 2, both
  // sizes 0, no name, the '#' at position 30.
  static std::string EmptyUploadHeader() {
    // The header PrepareUpload leads to when nothing is sent. Its block number is 2 because
    // ReadRequest has already moved the block number on from 1, as the upload-name test checks
    // after ReadRequest.
    return MakeBlock(
        BlockKind::kLong, 2,
        "START1" + test_support::Padded("0", 10) + test_support::Padded("0", 10) + "#");
  }

  // Shares the fixture's log and port, so its lines show in LogText() and its bytes in
  // ControlBytes(). Tests that need another store, runner or watch build their own Station and
  // Exchange.
  Exchange x{station, port};
};

// A request with an empty upload name, coming after the download of `received`. The other fields
// give the INF hand-off that HandOff should then make, or not make.
struct NoUploadCase {
  const char* name;
  std::string received;    // the name of the file downloaded; empty: nothing downloaded
  std::string stored;      // where the received data are then
  std::string parameters;  // at position 60, with its '#'
  std::string inf_logged;  // the received file's INF name as logged
  std::string inf_name;    // the INF file expected, or empty
  // The INF file's expected text. A lone space stands for empty parameters, because HandOff writes
  // " " when the field is empty.
  std::string inf_content;
  std::string logged;  // the parameter text as logged
};

// An empty upload name makes ReadRequest clear upload_due and hand_off_due, so HandOff takes only
// its INF branch. The INF file is written only when the received file's INF name holds the
// to-store mark. The mode 3 command then runs only after the single empty upload header has gone
// out.
TEST_F(RequestTest, ARequestForNoFileMayLeaveTheInfFileForModeThree) {
  // The last cases show how names are derived. "A_NA_SKLEP." is stored without its trailing dot,
  // and "B_NA_SKLEP" gets ".INF" appended. "CENNIK.NA_SKLEP.ZIP" becomes "CENNIK.INF", losing the
  // mark, because the INF name is cut at the first dot.
  const NoUploadCase cases[] = {
      {"empty parameters", "CENNIK_NA_SKLEP.ZIP", "CENNIK_NA_SKLEP.ZIP", "", "CENNIK_NA_SKLEP.INF",
       "CENNIK_NA_SKLEP.INF", " ", ""},
      {"parameters", "CENNIK_NA_SKLEP.ZIP", "CENNIK_NA_SKLEP.ZIP", "K12#", "CENNIK_NA_SKLEP.INF",
       "CENNIK_NA_SKLEP.INF", "K12", "K12"},
      {"no NA_SKLEP", "CENNIK.ZIP", "CENNIK.ZIP", "K12#", "CENNIK.INF", "", "", "K12"},
      // NA_SKLEP is looked for in the INF name, not in the received name.
      {"NA_SKLEP after the first dot", "CENNIK.NA_SKLEP.ZIP", "CENNIK.NA_SKLEP.ZIP", "K12#",
       "CENNIK.INF", "", "", "K12"},
      {"nothing received", "", "", "K12#", "", "", "", "K12"},
      // The parameter text never goes over the data just received.
      {"a trailing dot", "A_NA_SKLEP.", "A_NA_SKLEP", "K12#", "A_NA_SKLEP.INF", "A_NA_SKLEP.INF",
       "K12", "K12"},
      {"no dot", "B_NA_SKLEP", "B_NA_SKLEP", "K12#", "B_NA_SKLEP.INF", "B_NA_SKLEP.INF", "K12",
       "K12"},
  };
  for (const NoUploadCase& c : cases) {
    // Each case gets its own directory, store, log, line and centre. Files or log text left by one
    // case therefore cannot satisfy the next.
    TempDir scratch;
    StoreFiles scratch_files(scratch.path());
    EventLog scratch_log;
    ASSERT_EQ(scratch_log.Open(scratch.path() / "davrilon.log"), std::error_code());
    ScriptedPort line(clock);
    test_support::TestCentre head(line);
    // An empty received name sends a lone header with no name. No file arrives, and the logged INF
    // name stays empty.
    head.download = c.received.empty()
                        ? std::vector<std::string>{test_support::HeaderBlock("", "0", "1", "1", "")}
                        : MakeDownload("data", c.received, 1, 1);
    head.request = RequestBlock("", c.parameters);
    RecordingRunner companion;
    // Holds how many upload blocks the centre had received when the companion ran. A value of 1
    // shows the mode 3 command runs after the upload header, not inside HandOff.
    std::size_t upload_writes_at_run = 0;
    companion.on_run = [&](const std::string&) {
      upload_writes_at_run = head.upload_writes.size();
    };
    Station st{StationConfig{}, scratch_log, console, clock, scratch_files, companion, guard};

    EXPECT_TRUE(RunExchange(st, line)) << c.name;
    // No relay ran and no extra 14 went out, because upload_due was false from ReadRequest onward.
    EXPECT_TRUE(head.codes.empty()) << c.name << ": no progress code, no extra 14";
    ASSERT_EQ(head.upload_writes.size(), 1u) << c.name;
    EXPECT_EQ(head.upload_writes[0], EmptyUploadHeader()) << c.name;
    if (!c.stored.empty()) {
      EXPECT_EQ(scratch.Read(c.stored), "data") << c.name;
    }
    if (c.inf_name.empty()) {
      EXPECT_TRUE(companion.commands.empty()) << c.name;
      // Without an INF hand-off the store must hold only the log and the received data: no INF
      // file, no START.PC, nothing else.
      for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
        const std::string file = entry.path().filename().string();
        EXPECT_TRUE(file == "davrilon.log" || file == c.stored) << c.name << ": " << file;
      }
    } else {
      EXPECT_EQ(scratch.Read(c.inf_name), c.inf_content) << c.name;
      EXPECT_EQ(companion.commands, std::vector<std::string>{"zelpo.exe 3"}) << c.name;
      EXPECT_EQ(upload_writes_at_run, 1u) << c.name << ": mode 3 runs at the very end";
    }
    scratch_log.Close();
    const std::string logged = scratch.Read("davrilon.log");
    // The INF name is logged on every path, even when empty. The write lines appear only when the
    // INF file was actually made.
    EXPECT_TRUE(Contains(logged, "'Sprawdzam plik INF :" + c.inf_logged + "\r\n")) << c.name;
    EXPECT_EQ(
        Contains(logged, Cp("Zapisuje plik wysylki INF\nzapisano plik INF:" + c.logged + "\n")),
        !c.inf_name.empty())
        << c.name;
  }
}

// A directory with the INF file's name makes WriteHandOff fail. inf_written stays false and no
// mode 3 command runs, yet the exchange still succeeds.
TEST_F(RequestTest, AnInfFileThatCannotBeCreatedRunsNoModeThree) {
  std::filesystem::create_directories(dir.path() / "CENNIK_NA_SKLEP.INF");  // in the way
  centre.download = MakeDownload("data", "CENNIK_NA_SKLEP.ZIP", 1, 1);
  centre.request = RequestBlock("", "X#");
  EXPECT_TRUE(RunExchange(station, port));
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_TRUE(Contains(LogText(), Cp("Zapisuje plik wysylki INF\nNie stworzono pliku INF\n")));
}

// The mark in the upload name sets prezes. HandOff then writes ILE_DNI.PC and runs mode 4
// directly, with no START.PC and no relay. The file mode 4 leaves is what PrepareUpload sends.
TEST_F(RequestTest, APrezesRequestWritesIleDniAndRunsModeFourWhileTheCentreWaits) {
  dir.Write("INFO/ODCZYT.KAS", "stale");
  centre.download = {test_support::HeaderBlock("", "0", "1", "1", "")};
  centre.request = RequestBlock("PREZES.PC", "30#", /*prezes_position=*/true);
  // 1500 bytes is more than one 1024-byte data packet. The upload is therefore a header plus two
  // data packets, and each data packet carries its data after 3 leading bytes.
  const std::string prepared = Pattern(1500);
  std::string handed_over;
  runner.on_run = [&](const std::string&) {
    handed_over = dir.Read("ILE_DNI.PC");
    dir.Write("PREZES.PC", prepared);
  };
  // Turns true if ODCZYT.KAS changes while any upload packet is being answered. It must stay false
  // during the upload, yet the file must be gone at the end.
  bool memo_written = false;
  centre.upload_reply = [&](std::size_t, int) {
    memo_written = memo_written || dir.Read("INFO/ODCZYT.KAS") != "stale";
    return std::string(1, static_cast<char>(ACK));
  };

  EXPECT_TRUE(RunExchange(station, port));
  EXPECT_EQ(runner.commands, std::vector<std::string>{"ZELPO.EXE 4"});
  EXPECT_EQ(handed_over, "30");
  EXPECT_FALSE(dir.Exists("DETAL/START.PC"));
  // With no relay, the only control code is PrepareUpload's extra 14.
  EXPECT_EQ(centre.codes, std::vector<std::uint8_t>{14}) << "the extra code only";
  ASSERT_EQ(centre.upload_packets.size(), 3u);
  EXPECT_EQ(centre.upload_packets[1].substr(3, 1024), prepared.substr(0, 1024));
  EXPECT_FALSE(memo_written);
  EXPECT_FALSE(dir.Exists("INFO/ODCZYT.KAS")) << "deleted at the end all the same";
  // The progress display only gets its 27-blank clearing, because no progress code was relayed.
  EXPECT_EQ(Progress(), std::vector<std::string>{std::string(27, ' ')}) << "only the clearing";
  const std::string logged = LogText();
  EXPECT_TRUE(Contains(logged,
                       "\xaf\xb9"
                       "danie danych do Prezesa\r\n"));
  EXPECT_TRUE(Contains(logged, "Ilo\x9c\xe6 znak\xf3w nazwy 2\r\nParametry 30\r\n"));
  EXPECT_TRUE(Contains(logged,
                       "Sprawdzenie transmisji do PREZESA\r\n30\r\nZapisuje plik "
                       "ILE_DNI.PC\r\nZapisano plik ILE_DNI.PC :30\r\n"));
}

// The mark is matched case-sensitively and anywhere in the name. "XPREZES.PCZ" counts, while lower
// case and "PREZES.P" do not. The flag then picks the parameter field at 30 instead of 60.
TEST_F(RequestTest, WhichNamesMakeAPrezesRequest) {
  const std::pair<std::string, bool> cases[] = {
      {"PREZES.PC", true}, {"XPREZES.PCZ", true}, {"prezes.pc", false}, {"PREZES.P", false}};
  for (const auto& [name, prezes] : cases) {
    TempDir scratch;
    std::filesystem::create_directories(scratch.path() / "DETAL");
    StoreFiles scratch_files(scratch.path());
    EventLog scratch_log;
    ASSERT_EQ(scratch_log.Open(scratch.path() / "davrilon.log"), std::error_code());
    ScriptedPort line(clock);
    test_support::TestCentre head(line);
    // Both parameter fields filled, so the one read shows.
    head.request =
        MakeBlock(BlockKind::kShort, 1,
                  test_support::FieldsData(
                      {{10, test_support::Padded(name, 20)}, {30, "AT30#"}, {60, "AT60#"}}));
    RecordingRunner companion;
    // Leaves the ready mark at once, so a relay started by an ordinary hand-off ends on its first
    // pass instead of waiting out its limit.
    companion.on_run = [&](const std::string&) { scratch.Write("DETAL/GOTOWE.PC", ""); };
    Station st{StationConfig{}, scratch_log, console, clock, scratch_files, companion, guard};
    st.watch = &watch;
    Exchange request(st, line);

    ASSERT_TRUE(ReadRequest(request)) << name;
    HandOff(request);
    EXPECT_EQ(request.prezes, prezes) << name;
    EXPECT_EQ(AsText(request.field), prezes ? "AT30" : "AT60") << name;
    EXPECT_EQ(
        companion.commands,
        std::vector<std::string>{prezes ? "ZELPO.EXE 4" : "\\FONTY\\RUMAX.EXE /M ZELPO.EXE 2"})
        << name;
  }
}

// A failed ILE_DNI.PC write is only logged, and mode 4 still runs. Only a failed START.PC stops a
// launch.
TEST_F(RequestTest, AnIleDniFileThatCannotBeCreatedStillRunsModeFour) {
  std::filesystem::create_directories(dir.path() / "ILE_DNI.PC");  // in the way
  centre.request = RequestBlock("PREZES.PC", "7#", true);
  ASSERT_TRUE(ReadRequest(x));
  HandOff(x);
  EXPECT_EQ(runner.commands, std::vector<std::string>{"ZELPO.EXE 4"});
  EXPECT_TRUE(
      Contains(LogText(), Cp("Zapisuje plik ILE_DNI.PC\nNie stworzono pliku ILE_DNI.PC\n")));
}

// The stale POSTEP.PC and GOTOWE.PC must be gone before the launcher runs. Otherwise the relay
// would read the old 99 and stop at once on the old ready mark.
TEST_F(RequestTest, AnOrdinaryRequestGoesThroughStartPcAndTheLauncher) {
  dir.Write("DETAL/POSTEP.PC", "99");
  dir.Write("DETAL/GOTOWE.PC", "");
  centre.download = MakeDownload("data", "F.ZIP", 1, 1);
  centre.request = RequestBlock("SPRZ0101.ZIP", "7#");
  std::string start_pc;
  bool detail_files_cleared = false;
  runner.on_run = [&](const std::string&) {
    start_pc = dir.Read("DETAL/START.PC");
    detail_files_cleared = !dir.Exists("DETAL/POSTEP.PC") && !dir.Exists("DETAL/GOTOWE.PC");
    dir.Write("SPRZ0101.ZIP", "upload");
    dir.Write("DETAL/POSTEP.PC", "50");
    dir.Write("DETAL/GOTOWE.PC", "");
  };

  EXPECT_TRUE(RunExchange(station, port));
  EXPECT_EQ(runner.commands, std::vector<std::string>{"\\FONTY\\RUMAX.EXE /M ZELPO.EXE 2"});
  // START.PC holds the parameter text followed by the line end HandOff appends.
  EXPECT_EQ(start_pc, "7\r\n");
  EXPECT_TRUE(detail_files_cleared);
  EXPECT_EQ(console.events.back(), "at 32,21 14/1 " + std::string(27, ' '));
  EXPECT_NE(std::find(console.events.begin(), console.events.end(),
                      "title System DAVRILON - Wersja dla Windows (32-bitowa)"),
            console.events.end());
  // 50 lies outside 11 to 14, so ProgressCode gives the counter plus one: 10 + 1 = 11.
  // PrepareUpload then sends its extra 14.
  EXPECT_EQ(centre.codes, (std::vector<std::uint8_t>{11, 14})) << "relayed 50, then the extra 14";
  ASSERT_EQ(centre.upload_packets.size(), 2u);
  EXPECT_EQ(centre.upload_packets[1].substr(3, 6), "upload");
  const std::string logged = LogText();
  EXPECT_TRUE(
      Contains(logged, "PLIK WYSY\xa3KI (SPRZ0101.ZIP)\r\nPLIK INF     (SPRZ0101.INF)\r\n"));
  // "START22" is the log tag "START2" immediately followed by the new block number 2.
  EXPECT_TRUE(Contains(logged, "Parametry 7\r\nOdczyany blok START22\r\n"));
  // The parameters appear twice: once after the PREZES-check line, and again just before the
  // launch.
  EXPECT_TRUE(Contains(logged, "Sprawdzenie transmisji do PREZESA\r\n7\r\n7\r\n"));
}

struct ParameterCase {
  const char* name;
  std::string field;  // from position 60 on
  std::string text;
  std::string logged;
};

// The loop checks the character just after the first `length` characters. For "7#", length 1 finds
// '#', so the text is "7" and 1 is logged. For "#AB#", the first '#' is never checked, so the text
// is "#AB". With 55 characters before the '#', no end is found and 55 is logged.
TEST_F(RequestTest, TheParameterTextEndsAtTheFirstHashAfterItsFirstCharacter) {
  const std::string longest(54, 'p');
  const ParameterCase cases[] = {
      {"7#", "7#", "7", "Ilość znaków nazwy 1\n"},
      {"# first", "#AB#", "#AB", "Ilość znaków nazwy 3\n"},
      {"none", "ABC", "", "Nie ma chr(35) 55\n"},
      {"54 characters", longest + "#", longest, "Ilość znaków nazwy 54\n"},
      {"55 characters", longest + "p#", "", "Nie ma chr(35) 55\n"},
  };
  for (const ParameterCase& c : cases) {
    TempDir scratch;
    std::filesystem::create_directories(scratch.path() / "DETAL");
    StoreFiles scratch_files(scratch.path());
    EventLog scratch_log;
    ASSERT_EQ(scratch_log.Open(scratch.path() / "davrilon.log"), std::error_code());
    ScriptedPort line(clock);
    test_support::TestCentre head(line);
    head.request = RequestBlock("UP.ZIP", c.field);
    RecordingRunner companion;
    companion.on_run = [&](const std::string&) { scratch.Write("DETAL/GOTOWE.PC", ""); };
    Station st{StationConfig{}, scratch_log, console, clock, scratch_files, companion, guard};
    st.watch = &watch;
    Exchange request(st, line);

    ASSERT_TRUE(ReadRequest(request)) << c.name;
    HandOff(request);
    EXPECT_EQ(scratch.Read("DETAL/START.PC"), c.text + "\r\n") << c.name;
    scratch_log.Close();
    EXPECT_TRUE(Contains(scratch.Read("davrilon.log"), Cp(c.logged + "Parametry " + c.text + "\n")))
        << c.name;
  }
}

// The name field is 20 characters. A name using all 20 gives an INF name longer than the field
// could hold, so MakeInfName output is not bound by it.
TEST_F(RequestTest, TheUploadNameEndsAtABlankOrAZeroByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABCDEFGHIJKLMNOPQR.Z", "ABCDEFGHIJKLMNOPQR.INF"},  // all 20 used; INF name longer
      {std::string("AB.C\0DEF", 8), "AB.INF"},
      {"AB.C DEF", "AB.INF"},
  };
  for (const auto& [field, inf] : cases) {
    ScriptedPort line(clock);
    test_support::TestCentre head(line);
    head.request = RequestBlock(field, "#");
    Exchange request(station, line);
    ASSERT_TRUE(ReadRequest(request));
    EXPECT_EQ(request.upload_name, CutAtBlank(AsText(field)));
    EXPECT_EQ(request.upload_inf_name, inf);
    EXPECT_EQ(request.block_number, 2) << "the upload header goes out with it";
  }
}

// Without DETAL, START.PC cannot be written. HandOff clears upload_name and returns before
// launching. PrepareUpload still sends the extra 14 because upload_due is still set, then fails to
// open the cleared name and drops upload_due.
TEST_F(RequestTest, AStartFileThatCannotBeCreatedLaunchesNothingAndUploadsNothing) {
  std::filesystem::remove_all(dir.path() / "DETAL");
  dir.Write("UP.ZIP", "would be sent");
  centre.request = RequestBlock("UP.ZIP", "P#");
  ASSERT_TRUE(ReadRequest(x));
  HandOff(x);
  PrepareUpload(x);
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_FALSE(x.upload_due);
  EXPECT_EQ(centre.codes, std::vector<std::uint8_t>{14}) << "the extra code goes out still";
  EXPECT_TRUE(Contains(LogText(), Cp("Nie stworzono pliku do davrilona\n")));
}

// One bit of byte 131 is flipped in the first copy, so VerifyBlock rejects it. AskAgain answers
// with NAK, and the clean second copy gets ACK.
TEST_F(RequestTest, ABadRequestIsAskedForAgainAndTheSixthRejectionEndsTheExchange) {
  centre.request = RequestBlock("UP.ZIP", "P#");
  centre.spoil_request = [](int attempt, std::string good) {
    if (attempt == 1)
      good[131] ^= 0x40;
    return good;
  };
  ASSERT_TRUE(ReadRequest(x));
  EXPECT_EQ(ControlBytes(), (std::vector<std::uint8_t>{ENQ, NAK, ACK}));
  EXPECT_TRUE(Contains(LogText(), Cp("To nie jest poprawny blok (petla ) 1\nPrzesylam NACK\n")));
}

// Setting the first byte to 2 makes the check sum long data, which fails here. The checksum-error
// line must precede the rejection, and no line about leaving the block may appear.
TEST_F(RequestTest, ARequestBlockCalledLongIsSummedOverLongDataInTheBuffer) {
  centre.request = RequestBlock("UP.ZIP", "P#");
  centre.spoil_request = [](int attempt, std::string good) {
    if (attempt == 1)
      good[0] = 2;
    return good;
  };
  ASSERT_TRUE(ReadRequest(x));
  EXPECT_EQ(ControlBytes(), (std::vector<std::uint8_t>{ENQ, NAK, ACK}));
  const std::string logged = LogText();
  const std::size_t sum_line = logged.find(
      "B\xb3\xea"
      "dna suma kontrolna ");
  ASSERT_NE(sum_line, std::string::npos) << logged;
  EXPECT_NE(logged.find("To nie jest poprawny blok (petla ) 1\r\n", sum_line), std::string::npos);
  EXPECT_FALSE(Contains(logged, "Blok wychodzi")) << "the check stays inside the buffer";
}

// The first copy is cut to 60 bytes, below the short block size. Bytes fed during the NAK pause
// must be discarded, or they would corrupt the second, good copy.
TEST_F(RequestTest, BytesThatArriveDuringTheNakPauseAreNotTakenForTheRequest) {
  centre.request = RequestBlock("UP.ZIP", "P#");
  centre.spoil_request = [](int attempt, const std::string& good) {
    return attempt == 1 ? good.substr(0, 60) : good;
  };
  clock.on_pause = [this](int) { port.Feed("\x01noise"); };
  ASSERT_TRUE(ReadRequest(x));
  EXPECT_EQ(x.upload_name, "UP.ZIP");
  EXPECT_EQ(ControlBytes(), (std::vector<std::uint8_t>{ENQ, NAK, ACK}));
}

// With no reply, the enquiry is sent five times and then five NAKs follow. The sixth short count
// logs the final line and returns false.
TEST_F(RequestTest, ASilentCentreAfterTheDownload) {
  port.on_write = nullptr;
  EXPECT_FALSE(ReadRequest(x));
  EXPECT_EQ(ControlBytes(),
            (std::vector<std::uint8_t>{ENQ, ENQ, ENQ, ENQ, ENQ, NAK, NAK, NAK, NAK, NAK}));
  std::string expected;
  for (int i = 1; i <= 5; ++i) {
    expected +=
        "Przesy\xb3"
        "anie bloku " +
        std::to_string(i) +
        "\r\n"
        "Przes\xb3"
        "anych znakow 1\r\n"
        "Start odczytu danych\r\n"
        "Dane odczytane\r\n";
  }
  for (int i = 1; i <= 5; ++i)
    expected += "Za ma\xb3o znakow:  0\r\nPrzesylam NACK\r\n";
  // The final line has no line end after it.
  expected += "Za ma\xb3o znakow:  0\r\nZA DUZE PRZKLAMANIA !!!";
  EXPECT_EQ(LogText(), expected);
}

// A port write fails during the first enquiry. The log shows this enquiry's own failure text right
// after its first line.
TEST_F(RequestTest, TheSecondEnquiryLogsItsOwnSpellingOfAFailedWrite) {
  centre.request = RequestBlock("", "#");
  port.failures = {{PortEvent::Kind::kWrite, 1, 5}};
  ASSERT_TRUE(ReadRequest(x));
  const std::string opening =
      "Przesy\xb3"
      "anie bloku 1\r\n"
      "B\xb3\xb9"
      "d wys\xb3"
      "ania znaku 5\r\n";
  EXPECT_EQ(LogText().substr(0, opening.size()), opening);
}

// The companion programs act on a hand-off file as soon as they see it, and
// the PC may go off at any moment: whatever step of writing it fails, and
// whenever the power goes, the file holds its previous text or the new one;
// and a file whose new text could not be put in place does not keep the
// previous request's text either: it is gone, and the log says that it was
// not made. A START.PC that was not made launches nothing.
TEST_F(RequestTest, HandOffFilesAreWrittenWholeOrNotAtAll) {
  using Step = FailingFileOps::Step;
  // One hand-off file, the request that leads to it, and what a failed write must leave behind.
  struct Case {
    const char* file;  // as the test reads it
    const char* last;  // the name the file takes
    std::string received;
    std::string request;
    std::string written;
    std::string not_made;       // the log line of a file that was not made
    const char* after_failure;  // what the companion program sees then
  };
  // One case for each hand-off: START.PC from an ordinary request, ILE_DNI.PC from a prezes
  // request, and the INF file after a request for no upload.
  const Case cases[] = {
      {"DETAL/START.PC", "START.PC", "", RequestBlock("SPRZ0101.ZIP", "SPRZ0101.ZIP#"),
       "SPRZ0101.ZIP\r\n", "Nie stworzono pliku do davrilona\r\n", "not run"},
      {"ILE_DNI.PC", "ILE_DNI.PC", "", RequestBlock("PREZES.PC", "14#", true), "14",
       "Nie stworzono pliku ILE_DNI.PC\r\n", "no file"},
      {"CENNIK_NA_SKLEP.INF", "CENNIK_NA_SKLEP.INF", "CENNIK_NA_SKLEP.ZIP",
       RequestBlock("", "K12#"), "K12", "Nie stworzono pliku INF\r\n", "not run"},
  };
  for (const Case& c : cases) {
    // Makes each step of the whole-file write fail in turn, then runs once with no failure.
    for (std::optional<Step> failing : {std::optional<Step>(Step::kWrite),
                                        {Step::kFlush},
                                        {Step::kSync},
                                        {Step::kRename},
                                        std::optional<Step>()}) {
      const std::string label =
          std::string(c.last) + " " + std::to_string(failing ? static_cast<int>(*failing) : -1);
      TempDir scratch;
      std::filesystem::create_directories(scratch.path() / "DETAL");
      scratch.Write(c.file, "the previous text");
      StoreFiles scratch_files(scratch.path());
      FailingFileOps ops;
      ops.name = c.last;
      ops.fail_at = failing;
      std::vector<std::string> seen;
      // Snapshots the file before every step, so the loop below can show that no partial text was
      // ever visible.
      ops.before = [&](Step) { seen.push_back(scratch.Read(c.file)); };
      scratch_files.SetFileOps(ops);
      EventLog scratch_log;
      ASSERT_EQ(scratch_log.Open(scratch.path() / "davrilon.log"), std::error_code());
      ScriptedPort line(clock);
      test_support::TestCentre head(line);
      head.download =
          c.received.empty()
              ? std::vector<std::string>{test_support::HeaderBlock("", "0", "1", "1", "")}
              : MakeDownload("data", c.received, 1, 1);
      head.request = c.request;
      RecordingRunner companion;
      std::string seen_by_companion = "not run";
      companion.on_run = [&](const std::string&) {
        seen_by_companion = scratch.Exists(c.file) ? scratch.Read(c.file) : "no file";
        scratch.Write("DETAL/GOTOWE.PC", "");
      };
      FakeFileWatch quiet(clock);
      Station st{StationConfig{}, scratch_log, console, clock, scratch_files, companion, guard};
      st.watch = &quiet;

      RunExchange(st, line);
      for (const std::string& text : seen)
        EXPECT_TRUE(text == "the previous text" || text == c.written) << label << ": " << text;
      // No temporary ".part" file may remain after either a failed or a successful write.
      EXPECT_FALSE(scratch.Exists(std::string(c.file) + ".part")) << label;
      scratch_log.Close();
      const std::string logged = scratch.Read("davrilon.log");
      if (failing) {
        // On failure WriteHandOff removes the old file. START.PC and INF failures launch nothing,
        // while an ILE_DNI.PC failure still runs mode 4, which then finds no file.
        EXPECT_FALSE(scratch.Exists(c.file)) << label << ": no previous request's text";
        EXPECT_EQ(seen_by_companion, c.after_failure) << label;
        EXPECT_TRUE(Contains(logged, c.not_made)) << label;
      } else {
        EXPECT_EQ(scratch.Read(c.file), c.written) << label;
        EXPECT_FALSE(Contains(logged, c.not_made)) << label;
        EXPECT_EQ(seen_by_companion, c.written) << label;
        // The data is flushed and synced before the rename, and the directory is synced after it.
        // The content is thus on disk before it takes the name, and the name itself survives a
        // power cut.
        EXPECT_EQ(ops.steps, (std::vector<Step>{Step::kWrite, Step::kFlush, Step::kSync,
                                                Step::kRename, Step::kSyncDirectory}))
            << label << ": on the disk before it takes its name, and the name on the disk";
      }
    }
  }
}

}  // namespace
}  // namespace davrilon
