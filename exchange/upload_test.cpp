// The preparation of the upload, the upload and the end of the exchange.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "exchange/exchange_state.h"
#include "test_support/exchange_fixture.h"
#include "test_support/file_system.h"

namespace davrilon {
namespace {

using test_support::ExchangeTest;
using test_support::MakeBlock;
using test_support::Pattern;

// The one byte on which SendUpload moves on: after the header block it sends the next data packet,
// or it stops when no upload is due or all of the file is counted as moved.
std::string Ack() {
  return std::string(1, static_cast<char>(ACK));
}
// Only one of the wrong replies: SendUpload treats every byte other than ACK alike, resending the
// same bytes and counting a retry.
std::string Nak() {
  return std::string(1, static_cast<char>(NAK));
}

// Each test runs PrepareUpload and then UploadAndEnd on `x` against the fixture's scripted centre,
// then reads what the centre got, the progress texts, the clock and the log.
class UploadTest : public ExchangeTest {
 protected:
  // The colours in which the opening of the exchange left the console.
  UploadTest() {
    console.SetTextColour(kYellow);
    console.SetBackgroundColour(kBlue);
  }

  // The state the request leaves for an upload of UP.ZIP in packets of
  // `blocks` long blocks, and the file itself.
  void Upload(const std::string& content, int blocks) {
    dir.Write("UP.ZIP", content);
    x.upload_name = "UP.ZIP";
    x.upload_inf_name = "UP.INF";
    x.packets_from_store = blocks;
    // The header block is built under this number, and BuildDataPacket advances it before each
    // packet, so the first data packet is numbered 3.
    x.block_number = 2;
    PrepareUpload(x);
    UploadAndEnd(x);
  }
  static bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  // The expected header block: the tag, both sizes padded to ten places, the name and the '#' end
  // mark, framed as a long block numbered 2.
  static std::string Header(std::string_view before, std::string_view after,
                            std::string_view name) {
    return MakeBlock(BlockKind::kLong, 2,
                     "START1" + test_support::Padded(before, 10) + test_support::Padded(after, 10) +
                         std::string(name) + "#");
  }

  // Built on the fixture's station and port, so its log lines and port events are the ones the
  // fixture reads back.
  Exchange x{station, port};
};

TEST_F(UploadTest, FifteenHundredBytesInPacketsOfOne) {
  const std::string content = Pattern(1500);
  Upload(content, 1);

  ASSERT_EQ(centre.upload_packets.size(), 3u);
  EXPECT_EQ(centre.upload_packets[0], Header("1500", "1500", "UP.ZIP"));
  EXPECT_EQ(centre.upload_packets[1], MakeBlock(BlockKind::kLong, 3, content.substr(0, 1024)));
  // The last block's data run on with what the packet before left there.
  EXPECT_EQ(centre.upload_packets[2],
            MakeBlock(BlockKind::kLong, 4, content.substr(1024) + content.substr(476, 548)));
  // moved_total grows by a full 1024 per block even when the read is short, so after the header
  // 0/1500 shows 0, after block 3 1024/1500 shows 68, after block 4 2048/1500 shows 136; the
  // blanks then clear the progress place.
  EXPECT_EQ(Progress(), (std::vector<std::string>{"DO CENTRUM 0 %", "DO CENTRUM 68 %",
                                                  "DO CENTRUM 136 %", std::string(27, ' ')}));
  EXPECT_FALSE(dir.Exists("INFO/ODCZYT.KAS")) << "deleted at the end";
  // The single pause before the header block; no pause is taken between packets.
  EXPECT_EQ(clock.pauses, std::vector<int>{1});
  // The one purge comes right before the header block.
  ASSERT_GE(port.events.size(), 2u);
  // A long block is 1028 bytes here, so the first write of that size is the header block.
  auto header_write = std::find_if(port.events.begin(), port.events.end(),
                                   [](const PortEvent& e) { return e.bytes.size() == 1028; });
  ASSERT_NE(header_write, port.events.begin());
  EXPECT_EQ(std::prev(header_write)->kind, PortEvent::Kind::kPurge);

  // The first four lines come from the exchange before the upload and from PrepareUpload; the
  // count logged for block 4 is 2048 although the file holds 1500 bytes.
  EXPECT_EQ(LogText(),
            "Wys\xb3"
            "any dodatkowy kod 14, przes\xb3"
            "ano 1\r\n"
            "Brak pliku INF\r\n"
            "Wielko\x9c\xe6 przed 1500\r\n"
            "Wielko\x9c\xe6 po    1500\r\n"
            "Wysylam blok 3 Przeslanych bajtow 1024\r\n"
            "Wysylam blok 4 Przeslanych bajtow 2048\r\n"
            "Dane przes\xb3"
            "ane poprawnie\r\n");
}

// With two blocks per packet both blocks of a packet carry the same number.
TEST_F(UploadTest, TwentyFiveHundredBytesInPacketsOfTwoCarryStaleBytes) {
  const std::string content = Pattern(2500);
  Upload(content, 2);

  ASSERT_EQ(centre.upload_packets.size(), 3u);
  EXPECT_EQ(centre.upload_packets[1],
            MakeBlock(BlockKind::kLong, 3, content.substr(0, 1024)) +
                MakeBlock(BlockKind::kLong, 3, content.substr(1024, 1024)));
  // Trace: the first block's read gets 2500 - 2048 = 452 bytes, leaving 572 stale ones; the second
  // block's read gets none at end of file without an error, so it goes out with the previous
  // packet's second block unchanged.
  EXPECT_EQ(centre.upload_packets[2],
            MakeBlock(BlockKind::kLong, 4, content.substr(2048) + content.substr(452, 572)) +
                MakeBlock(BlockKind::kLong, 4, content.substr(1024, 1024)));
  // 2048/2500 shows 81 and 4096/2500 shows 163, counting both blocks of each packet in full.
  EXPECT_EQ(Progress(), (std::vector<std::string>{"DO CENTRUM 0 %", "DO CENTRUM 81 %",
                                                  "DO CENTRUM 163 %", std::string(27, ' ')}));
  EXPECT_TRUE(Contains(LogText(), "Wysylam blok 4 Przeslanych bajtow 4096\r\n"));
}

// 2048 bytes fill one packet of two blocks exactly, so moved_total reaches size_after with nothing
// stale and the percentage stops at 100.
TEST_F(UploadTest, AFileOfWholePacketsEndsAtOneHundredPercent) {
  Upload(Pattern(2048), 2);
  EXPECT_EQ(centre.upload_packets.size(), 2u);
  EXPECT_EQ(Progress(),
            (std::vector<std::string>{"DO CENTRUM 0 %", "DO CENTRUM 100 %", std::string(27, ' ')}));
}

// With size_after 0, moved_total 0 already reaches it at the header's ACK, so no data packet is
// built and the progress goes straight to 100.
TEST_F(UploadTest, AnEmptyFileIsAllSentAtTheHeadersAck) {
  Upload("", 1);
  ASSERT_EQ(centre.upload_packets.size(), 1u);
  EXPECT_EQ(centre.upload_packets[0], Header("0", "0", "UP.ZIP"));
  EXPECT_EQ(Progress(), (std::vector<std::string>{"DO CENTRUM 100 %", std::string(27, ' ')}));
  EXPECT_TRUE(Contains(LogText(), Cp("Wielkość po    0\nDane przesłane poprawnie\n")));
}

// A read of the upload file that fails (a bad sector, a file the system can
// no longer read) ends the upload: the centre never gets the previous
// packet's bytes in the file's place, nor the word that all of it came.
TEST_F(UploadTest, AnUploadFileThatCannotBeReadEndsTheUpload) {
#ifdef _WIN32
  // The failure is made by reading a stream open for appending only, which
  // the C runtime under wine lets fail without the stream's error indicator.
  GTEST_SKIP() << "a read failure cannot be made this way on Windows";
#endif
  const std::string content = Pattern(3000);
  dir.Write("UP.ZIP", content);
  x.upload_name = "UP.ZIP";
  x.upload_inf_name = "UP.INF";
  x.packets_from_store = 1;
  x.block_number = 2;
  PrepareUpload(x);
  ASSERT_TRUE(x.upload_file);
  // A stream open for appending only: every read of it fails.
  x.upload_file.reset(std::fopen((dir.path() / "UP.ZIP").string().c_str(), "ab"));
  ASSERT_TRUE(x.upload_file);
  UploadAndEnd(x);

  // BuildDataPacket fails on the first read, so SendUpload returns before writing any data packet.
  ASSERT_EQ(centre.upload_packets.size(), 1u) << "the header block alone";
  EXPECT_EQ(centre.upload_packets[0], Header("3000", "3000", "UP.ZIP"));
  const std::string log_text = LogText();
  EXPECT_TRUE(Contains(log_text,
                       "B\xb3\xb9"
                       "d odczytu pliku wysy\xb3ki\r\n"));
  EXPECT_FALSE(Contains(log_text, "poprawnie"));
  EXPECT_FALSE(dir.Exists("INFO/ODCZYT.KAS")) << "deleted at the end";
  // UploadAndEnd closes the upload stream on every way out of SendUpload.
  EXPECT_FALSE(x.upload_file);
  EXPECT_EQ(dir.Read("UP.ZIP"), content);
}

// One reply pattern for the first data packet; `completed` says whether the centre ends up with
// the whole file.
struct ReplyCase {
  const char* name;
  std::string wrong;  // the reply to the first data packet's first writes
  int wrong_replies;
  bool completed;
  std::string logged_reply;  // the log line of one wrong reply
};

TEST_F(UploadTest, WrongRepliesRepeatThePacketUpToFiveWrites) {
  const ReplyCase cases[] = {
      {"four NAKs", Nak(), 4, true, "\x15 1\r\n"},
      {"five NAKs", Nak(), 5, false, "\x15 1\r\n"},
      {"silence", "", 5, false, std::string("\0 0\r\n", 5)},
      {"any other byte", "Q", 2, true, "Q 1\r\n"},
  };
  // Each case gets its own store, log, clock, port and centre, so no writes, log lines or time
  // carry over between cases.
  for (const ReplyCase& c : cases) {
    TempDir scratch;
    scratch.Write("INFO/.keep", "");  // the progress text has its directory
    StoreFiles scratch_files(scratch.path());
    EventLog scratch_log;
    ASSERT_EQ(scratch_log.Open(scratch.path() / "davrilon.log"), std::error_code());
    FakeClock line_clock;
    ScriptedPort line(line_clock);
    // The same read time-outs as the fixture's port, so silence behaves as it does there.
    line.timeouts = port.timeouts;
    test_support::TestCentre head(line);
    // Packet 1 is the first data packet (packet 0 is the header); only its first `wrong_replies`
    // writes get the wrong reply.
    head.upload_reply = [&](std::size_t packet, int attempt) {
      return packet == 1 && attempt <= c.wrong_replies ? c.wrong : Ack();
    };
    Station st{StationConfig{}, scratch_log, console, line_clock, scratch_files, runner, guard};
    const std::string content = Pattern(3000);
    scratch.Write("UP.ZIP", content);
    Exchange up(st, line);
    up.upload_name = "UP.ZIP";
    up.block_number = 2;
    PrepareUpload(up);
    UploadAndEnd(up);

    // Four wrong replies give five writes of the packet; five wrong replies raise retries to
    // kMaxUploadWrites and stop it at five writes, which min() keeps as the bound.
    const std::size_t writes_of_first =
        static_cast<std::size_t>(std::min(c.wrong_replies + 1, kMaxUploadWrites));
    ASSERT_GE(head.upload_writes.size(), 1 + writes_of_first) << c.name;
    // SendUpload resends the buffer untouched, so every repeat equals the first write.
    for (std::size_t i = 1; i <= writes_of_first; ++i) {
      EXPECT_EQ(head.upload_writes[i], head.upload_writes[1]) << c.name << ": sent unchanged";
    }
    // 3000 bytes in single-block packets make the header and three data blocks, 1024, 2048 and
    // 3072 counted, when the upload completes.
    EXPECT_EQ(head.upload_packets.size(), c.completed ? 4u : 2u) << c.name;

    scratch_log.Close();
    const std::string logged = scratch.Read("davrilon.log");
    std::string repeats;
    // Each wrong reply logs the reply byte with the byte count, then the retry number; silence
    // shows as a zero byte with a count of 0.
    for (int i = 1; i <= c.wrong_replies; ++i) {
      repeats += c.logged_reply + "Powt\xf3rka " + std::to_string(i) + "\r\n";
    }
    if (!c.completed) {
      repeats +=
          "Za du\xbf"
          "e przek\xb3"
          "amania\r\n";
    }
    EXPECT_TRUE(Contains(logged, Cp("Wysylam blok 3 Przeslanych bajtow 1024\n") + repeats))
        << c.name;
    EXPECT_EQ(Contains(logged, Cp("Dane przesłane poprawnie\n")), c.completed) << c.name;
  }
}

// The first reply to the header is silence: the resend follows at once, so time runs only through
// the one-second pause and the read time-outs, 1 + 3 + 3 seconds.
TEST_F(UploadTest, SilenceWaitsOutTheReadTimeOutsWithoutAPause) {
  centre.upload_reply = [](std::size_t, int attempt) { return attempt == 1 ? "" : Ack(); };
  Upload("x", 1);
  EXPECT_EQ(clock.pauses, std::vector<int>{1}) << "repeats follow at once";
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(1 + 3 + 3));
}

// With no upload due the header still goes out, with both sizes 0 and an empty name, and
// SendUpload returns at its ACK.
TEST_F(UploadTest, NoUploadDueSendsTheHeaderBlockAlone) {
  x.upload_due = false;
  x.block_number = 2;
  PrepareUpload(x);
  UploadAndEnd(x);
  ASSERT_EQ(centre.upload_writes.size(), 1u);
  EXPECT_EQ(centre.upload_writes[0], Header("0", "0", ""));
  // Three framing bytes, six of the tag and two sizes of ten put the end mark at index 29 when the
  // name is empty.
  EXPECT_EQ(centre.upload_writes[0][29], '#') << "position 30";
  // No percentage is shown, since SendUpload returns at the ACK before showing progress when no
  // upload is due.
  EXPECT_EQ(Progress(), std::vector<std::string>{std::string(27, ' ')});
  EXPECT_EQ(LogText(), Cp("Wielkość przed 0\nWielkość po    0\n"));
}

// Every reply is wrong, so the header alone is written up to the limit of five.
TEST_F(UploadTest, NoUploadDueAndFiveWrongReplies) {
  centre.upload_reply = [](std::size_t, int) { return Nak(); };
  x.upload_due = false;
  PrepareUpload(x);
  UploadAndEnd(x);
  EXPECT_EQ(centre.upload_writes.size(), 5u);
  const std::string logged = LogText();
  EXPECT_EQ(logged.substr(logged.size() - Cp("Powtórka 5\nZa duże przekłamania\n").size()),
            Cp("Powtórka 5\nZa duże przekłamania\n"));
}

// 254 packets of 1024 bytes numbered from 3: packet 253 carries 255 with complement 0, and the
// next wraps to 1, never 0, with complement 254.
TEST_F(UploadTest, BlockNumbersWrapFrom255ToOne) {
  Upload(Pattern(254 * 1024), 1);
  ASSERT_EQ(centre.upload_packets.size(), 255u);
  EXPECT_EQ(static_cast<std::uint8_t>(centre.upload_packets[253][kNumberOffset]), 255);
  EXPECT_EQ(static_cast<std::uint8_t>(centre.upload_packets[253][kComplementOffset]), 0);
  EXPECT_EQ(static_cast<std::uint8_t>(centre.upload_packets[254][kNumberOffset]), 1);
  EXPECT_EQ(static_cast<std::uint8_t>(centre.upload_packets[254][kComplementOffset]), 254);
}

TEST_F(UploadTest, TheSizeBeforePackingComesFromTheInfFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"123456\r\n", "123456"}, {"", "3"}, {"abc", "3"}, {"12345678901", "123456789"}};
  for (const auto& [inf, before] : cases) {
    ScriptedPort line(clock);
    test_support::TestCentre head(line);
    dir.Write("UP.INF", inf);
    dir.Write("UP.ZIP", "abc");
    Exchange up(station, line);
    up.upload_name = "UP.ZIP";
    up.upload_inf_name = "UP.INF";
    up.block_number = 2;
    PrepareUpload(up);
    EXPECT_EQ(up.size_before, std::stoi(before)) << inf;
    UploadAndEnd(up);
    EXPECT_EQ(head.upload_packets[0], Header(before, "3", "UP.ZIP")) << inf;
  }
}

// PrepareUpload refuses each of these names, so only the header block goes out for it.
TEST_F(UploadTest, UploadNamesLeadingOutOfTheStoreAreNotOpened) {
  for (std::string name : {"/etc/hostname", "..\\UP.ZIP", "C:\\UP.ZIP"}) {
    ScriptedPort line(clock);
    test_support::TestCentre head(line);
    Exchange up(station, line);
    up.upload_name = name;
    up.upload_inf_name = MakeInfName(name);
    up.block_number = 2;
    PrepareUpload(up);
    EXPECT_FALSE(up.upload_due) << name;
    UploadAndEnd(up);
    EXPECT_EQ(head.upload_writes.size(), 1u) << name;
  }
  const std::string logged = LogText();
  // Each refused name leaves five log lines, three names in all.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 3 * 5);
  EXPECT_TRUE(
      Contains(logged, Cp("Brak pliku INF\nNie otwarto pliku wysyłki\nWielkość przed 0\n")));
}

// UploadAndEnd refuses these counts before building the header: it clears upload_due, the stream
// and both sizes, yet keeps the name in the header.
TEST_F(UploadTest, BlocksPerPacketOutsideOneOrTwoAreRefused) {
  for (int blocks : {0, 3, -1}) {
    ScriptedPort line(clock);
    test_support::TestCentre head(line);
    dir.Write("UP.ZIP", Pattern(5000));
    Exchange up(station, line);
    up.upload_name = "UP.ZIP";
    up.packets_from_store = blocks;
    up.block_number = 2;
    PrepareUpload(up);
    UploadAndEnd(up);
    ASSERT_EQ(head.upload_writes.size(), 1u) << blocks << ": the header block alone";
    EXPECT_EQ(head.upload_writes[0], Header("0", "0", "UP.ZIP")) << blocks;
  }
  EXPECT_TRUE(Contains(LogText(), Cp("Niepoprawna liczba bloków w paczce wysyłki 3\n")));
}

// A failed write or read ends SendUpload at once, but UploadAndEnd still clears the progress,
// deletes its memo file, closes the stream and runs the companion because an INF file was written.
TEST_F(UploadTest, AFailedPortEndsTheUploadThroughTheSameClosingSteps) {
  const std::pair<PortEvent::Kind, std::string> cases[] = {
      {PortEvent::Kind::kWrite,
       "B\xb3\xb9"
       "d wysy\xb3"
       "ania paczki\r\n"},
      {PortEvent::Kind::kRead, "Brak odpowiedzi centrum\r\n"}};
  for (const auto& [kind, logged] : cases) {
    TempDir scratch;
    std::filesystem::create_directories(scratch.path() / "INFO");
    scratch.Write("INFO/ODCZYT.KAS", "Z CENTRUM 100 %");
    scratch.Write("UP.ZIP", "abc");
    StoreFiles scratch_files(scratch.path());
    EventLog scratch_log;
    ASSERT_EQ(scratch_log.Open(scratch.path() / "davrilon.log"), std::error_code());
    ScriptedPort line(clock);
    test_support::TestCentre head(line);
    // The extra code is the first write; the header block the second.
    line.failures = {{kind, kind == PortEvent::Kind::kWrite ? 2 : 1, 5}};
    RecordingRunner companion;
    Station st{StationConfig{}, scratch_log, console, clock, scratch_files, companion, guard};
    Exchange up(st, line);
    up.upload_name = "UP.ZIP";
    up.inf_written = true;
    PrepareUpload(up);
    UploadAndEnd(up);

    EXPECT_FALSE(scratch.Exists("INFO/ODCZYT.KAS"));
    // The companion is called with kAfterReceivedFile only because inf_written is set.
    EXPECT_EQ(companion.commands, std::vector<std::string>{"zelpo.exe 3"});
    EXPECT_FALSE(up.upload_file);
    scratch_log.Close();
    const std::string log_text = scratch.Read("davrilon.log");
    ASSERT_GE(log_text.size(), logged.size());
    // The port failure's line is the last one logged, after which nothing more is sent or logged.
    EXPECT_EQ(log_text.substr(log_text.size() - logged.size()), logged);
  }
}

// Only a regular file inside the store goes to the centre: a link leading
// out of the store is not followed, and a FIFO, a directory or a device is
// refused at once instead of holding the line in an open that never returns.
TEST_F(UploadTest, AnUploadNameThatIsNoRegularFileOfTheStoreIsNotOpened) {
  TempDir outside;
  outside.Write("SECRET.ZIP", "not the store's");
  std::filesystem::create_directories(dir.path() / "DIR.ZIP");
  // The directory can always be made here; links, the FIFO and the device join only where this
  // system let them be made.
  std::vector<std::string> names{"DIR.ZIP"};
  // What this system can make: links, a FIFO, a device node (the one
  // /dev/zero is) where this user may make one.
  std::error_code ec;
  std::filesystem::create_symlink(outside.path() / "SECRET.ZIP", dir.path() / "LINKED.ZIP", ec);
  if (!ec)
    names.push_back("LINKED.ZIP");
  std::filesystem::create_directory_symlink(outside.path(), dir.path() / "OUT", ec);
  if (!ec)
    names.push_back("OUT\\SECRET.ZIP");
  TestFifo fifo(dir.path() / "FIFO.ZIP");
  if (fifo.made())
    names.push_back("FIFO.ZIP");
  if (MakeZeroDevice(dir.path() / "ZERO.ZIP"))
    names.push_back("ZERO.ZIP");

  for (const std::string& name : names) {
    ScriptedPort line(clock);
    test_support::TestCentre head(line);
    Exchange up(station, line);
    up.upload_name = name;
    up.upload_inf_name = "NONE.INF";
    up.block_number = 2;
    PrepareUpload(up);
    EXPECT_FALSE(up.upload_due) << name;
    UploadAndEnd(up);
    EXPECT_EQ(head.upload_writes.size(), 1u) << name << ": the header block alone";
    // The refused name is still echoed in the header, with both sizes 0.
    EXPECT_EQ(head.upload_writes[0], Header("0", "0", name)) << name;
  }
  const std::string logged = LogText();
  std::size_t refusals = 0;
  // Each match moves the search one past it, so every refusal line is counted once.
  for (std::size_t at = 0;
       (at = logged.find(Cp("Nie otwarto pliku wysyłki\n"), at)) != std::string::npos; ++at)
    ++refusals;
  EXPECT_EQ(refusals, names.size());
}

}  // namespace
}  // namespace davrilon
