// Whole exchanges against a test centre, in virtual time.
#include "exchange/exchange.h"

#include <gtest/gtest.h>

#include <functional>

#include "exchange/exchange_state.h"
#include "test_support/exchange_fixture.h"

namespace davrilon {
namespace {

using test_support::ExchangeTest;
using test_support::MakeBlock;
using test_support::MakeDownload;
using test_support::Pattern;
using test_support::RequestBlock;

// A short ordinary exchange: an 11-byte file down, a request for UP.ZIP, the
// companion program's progress and ready mark, 100 bytes up.
TEST_F(ExchangeTest, AWholeOrdinaryExchange) {
  centre.download = MakeDownload("hello world", "CENNIK.ZIP", 1, 1);
  centre.request = RequestBlock("UP.ZIP", "P1#");
  const std::string prepared = Pattern(100);
  runner.on_run = [&](const std::string&) {
    dir.Write("UP.ZIP", prepared);
    dir.Write("UP.INF", "250\r\n");
    dir.Write("DETAL/POSTEP.PC", "50");
    dir.Write("DETAL/GOTOWE.PC", "");
  };

  EXPECT_TRUE(RunExchange(station, port));

  EXPECT_EQ(dir.Read("CENNIK.ZIP"), "hello world");
  EXPECT_EQ(dir.Read("DETAL/START.PC"), "P1\r\n");
  EXPECT_FALSE(dir.Exists("INFO/ODCZYT.KAS"));
  EXPECT_EQ(runner.commands, std::vector<std::string>{"\\FONTY\\RUMAX.EXE /M ZELPO.EXE 2"});
  EXPECT_EQ(centre.codes, (std::vector<std::uint8_t>{11, 14}));
  ASSERT_EQ(centre.upload_packets.size(), 2u);
  EXPECT_EQ(centre.upload_packets[0], MakeBlock(BlockKind::kLong, 2,
                                                "START1" + test_support::Padded("250", 10) +
                                                    test_support::Padded("100", 10) + "UP.ZIP#"));
  // The data block runs on with what the header block left in the buffer.
  // The file's bytes cover all of the header text that was left in the buffer.
  EXPECT_EQ(centre.upload_packets[1], MakeBlock(BlockKind::kLong, 3, prepared));
  EXPECT_EQ(ControlBytes(), (std::vector<std::uint8_t>{ENQ, ACK, ACK, ENQ, ACK, 11, 14}));
  EXPECT_EQ(console.events, (std::vector<std::string>{
                                "at 32,21 14/1 Z CENTRUM 100 %",
                                "title System DAVRILON - Wersja dla Windows (32-bitowa)",
                                "at 32,21 14/1 DO CENTRUM 0 %", "at 32,21 14/1 DO CENTRUM 1024 %",
                                "at 32,21 14/1 " + std::string(27, ' ')}));
  EXPECT_EQ(clock.pauses, (std::vector<int>{1, 1}));

  EXPECT_EQ(LogText(),
            "Czyszczenie bufor\xf3w\r\n"
            "Czyszczenie bufor\xf3w  OK\r\n"
            "Przesylanie bloku 1\r\n"
            "Przes\xb3"
            "anych znakow 1\r\n"
            "Start odczytu danych\r\n"
            "Dane odczytane\r\n"
            "          \r\n"
            "11        \r\n"
            "1 \r\n"
            "1 \r\n"
            "Ilo\x9c\xe6 znak\xf3w nazwy 10\r\n"
            "WielkoscPrzedSpakowaniem 0\r\n"
            "WielkoscPoSpakowaniu 11\r\n"
            "IlePaczekNaSklep 1\r\n"
            "IlePaczekZeSklepu 1\r\n"
            "NazwPliku CENNIK.ZIP\r\n"
            "Koniec przesy\xb3u\r\n"
            "Odczytany blok 2 , Odebrano bajt\xf3w 11\r\n"
            "Przesy\xb3"
            "anie bloku 1\r\n"
            "Przes\xb3"
            "anych znakow 1\r\n"
            "Start odczytu danych\r\n"
            "Dane odczytane\r\n"
            "PLIK WYSY\xa3KI (UP.ZIP)\r\n"
            "PLIK INF     (UP.INF)\r\n"
            "Ilo\x9c\xe6 znak\xf3w nazwy 2\r\n"
            "Parametry P1\r\n"
            "Odczyany blok START22\r\n"
            "Sprawdzenie transmisji do PREZESA\r\n"
            "P1\r\n"
            "P1\r\n"
            "Odczytany PlikPostepu 50\r\n"
            "50\r\n"
            "Wys\xb3"
            "any dodatkowy kod 14, przes\xb3"
            "ano 1\r\n"
            "Wielko\x9c\xe6 przed spakowaniem 250\r\n"
            "Wielko\x9c\xe6 przed 250\r\n"
            "Wielko\x9c\xe6 po    100\r\n"
            "Wysylam blok 3 Przeslanych bajtow 1024\r\n"
            "Dane przes\xb3"
            "ane poprawnie\r\n");
}

TEST_F(ExchangeTest, AnAbandonedExchangeReturnsZeroAndGoesNoFurther) {
  centre.download = MakeDownload("hello", "F.ZIP", 1, 1);
  centre.spoil_request = [](int, std::string good) { return good.substr(0, 10); };
  centre.request = RequestBlock("UP.ZIP", "P#");
  EXPECT_FALSE(RunExchange(station, port));
  EXPECT_EQ(dir.Read("F.ZIP"), "hello") << "the download had ended";
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_TRUE(centre.upload_writes.empty());
}

// A stop signal while the companion program prepares the file ends the relay
// and the exchange: nothing more goes to the centre, and the companion's files
// stay as they are for it.
TEST_F(ExchangeTest, AStopSignalDuringTheRelayAbandonsTheExchange) {
  centre.download = MakeDownload("hello", "F.ZIP", 1, 1);
  centre.request = RequestBlock("UP.ZIP", "P#");
  watch.on_wait = [this] {
    signal_number = 15;
    return false;
  };
  EXPECT_FALSE(RunExchange(station, port));
  EXPECT_EQ(runner.commands, std::vector<std::string>{"\\FONTY\\RUMAX.EXE /M ZELPO.EXE 2"});
  EXPECT_EQ(watch.waits.size(), 1u) << "the relay ended at its next look";
  EXPECT_TRUE(centre.codes.empty()) << "not even the extra code 14";
  EXPECT_TRUE(centre.upload_writes.empty());
}

// A stop signal while a bad line is asked for a packet again ends the exchange
// at the next rejection instead of after five more.
TEST_F(ExchangeTest, AStopSignalEndsTheNakRetries) {
  centre.download = MakeDownload("hello", "F.ZIP", 1, 1);
  centre.spoil = [](std::size_t, int, std::string good) { return good.substr(0, 10); };
  clock.on_pause = [this](int) {  // the opening's pause, then the first NAK's
    if (clock.pauses.size() == 2)
      signal_number = 15;
  };
  EXPECT_FALSE(RunExchange(station, port));
  EXPECT_EQ(ControlBytes(), (std::vector<std::uint8_t>{ENQ, NAK}));
  EXPECT_EQ(LogText().find("ZA DUZE"), std::string::npos);
}

// The centre's programs divide first, in floating point, and then take the
// hundredfold, truncated: 29 of 100 is 28 % (29 / 100 in binary floating point
// is a little less than 0.29), 3712 of 6400 is 57 %.
TEST(PercentageTest, DividesFirstInFloatingPointThenTruncates) {
  struct Case {
    std::int64_t part;
    std::int32_t whole;
    std::int32_t percent;
  };
  for (const Case& c :
       {Case{29, 100, 28}, Case{3712, 6400, 57}, Case{128, 300, 42}, Case{256, 300, 85},
        Case{300, 300, 100}, Case{1, 25600, 0}, Case{4096, 2500, 163}, Case{0, 0, 100}}) {
    EXPECT_EQ(Percentage(c.part, c.whole), c.percent) << c.part << " of " << c.whole;
  }
}

// The transfer buffer is the station's, not a call's: a check that reads
// beyond what this call's read brought reads what the last call left there.
// Here the centre's header block comes marked long, so its sum is taken over
// 1024 bytes, most of them the last upload packet of the call before.
TEST_F(ExchangeTest, TheTransferBufferKeepsWhatTheCallBeforeLeftInIt) {
  centre.download = MakeDownload("hello", "CENNIK.ZIP", 1, 2);
  centre.request = RequestBlock("UP.ZIP", "P1#");
  runner.on_run = [&](const std::string&) {
    dir.Write("UP.ZIP", Pattern(2048));
    dir.Write("DETAL/GOTOWE.PC", "");
  };
  ASSERT_TRUE(RunExchange(station, port));
  ASSERT_EQ(centre.upload_packets.size(), 2u);
  const std::string left = centre.upload_packets.back();  // from position 0 of the buffer
  ASSERT_EQ(left.size(), 2u * 1028);

  ScriptedPort line(clock);
  line.timeouts = port.timeouts;
  test_support::TestCentre second(line);
  second.download = MakeDownload("hello", "CENNIK.ZIP", 1, 1);
  const std::string header = second.download[0];
  second.spoil = [](std::size_t packet, int attempt, std::string good) {
    if (packet == 0 && attempt == 1)
      good[0] = 2;  // the header byte of a long block
    return good;
  };
  const std::size_t log_before = Log().size();
  Exchange x(station, line);
  ASSERT_TRUE(OpenAndDownload(x));

  // The data bytes of a long block: this call's header block up to its end,
  // then what the last call left, up to the sum's place.
  unsigned sum = 0;
  for (std::size_t i = 3; i < 132; ++i)
    sum += static_cast<unsigned char>(header[i]);
  for (std::size_t i = 132; i < 1027; ++i)
    sum += static_cast<unsigned char>(left[i]);
  const std::string expected =
      "B\xb3\xea"
      "dna suma kontrolna " +
      std::to_string(sum % 256) + " " + std::string(1, left[1027]) +
      "\r\nTo nie jest poprawny blok (petla ) 1\r\n";
  EXPECT_NE(Log().substr(log_before).find("Dane odczytane\r\n" + expected), std::string::npos);
}

// Whatever way the upload ends, the progress file is gone once the exchange
// is over: nothing writes it after its end deletes it.
TEST_F(ExchangeTest, TheProgressFileIsGoneAtTheEndWhateverWayTheUploadEnded) {
  struct Case {
    const char* name;
    std::function<std::string(std::size_t packet, int attempt)> reply;
  };
  const Case cases[] = {
      {"sent", nullptr},
      {"five wrong replies to the last packet",
       [](std::size_t packet, int) { return std::string(1, packet == 2 ? 'X' : ACK); }},
  };
  for (const Case& c : cases) {
    ScriptedPort line(clock);
    line.timeouts = port.timeouts;
    test_support::TestCentre head(line);
    head.download = MakeDownload(Pattern(1000), "CENNIK.ZIP", 2, 1);
    head.request = RequestBlock("UP.ZIP", "P1#");
    head.upload_reply = c.reply;
    runner.on_run = [&](const std::string&) {
      dir.Write("UP.ZIP", Pattern(1500));
      dir.Write("DETAL/GOTOWE.PC", "");
    };
    EXPECT_TRUE(RunExchange(station, line)) << c.name;
    EXPECT_FALSE(dir.Exists("INFO/ODCZYT.KAS")) << c.name;
  }
}

}  // namespace
}  // namespace davrilon
