/*
 * Exercises the Centre by playing the station against it. Start builds a fresh Centre on a fake
 * clock with uploads going to a temporary directory, then begins call 1 and connects it. Say feeds
 * the station's bytes and returns what the centre sent back, and Wait moves the clock and polls so
 * that deadlines can fire. Expected blocks are built here by hand (ExpectGoodShortBlock,
 * LongBlock, UploadHeader) rather than with FrameBlock, so the framing is checked against a
 * separate reading of the format. Where a fault spoils output, a second Centre with clean settings
 * supplies the unspoiled bytes, and fault cases pick their Fault member through a
 * pointer-to-member.
 */
#include "linesim/centre.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "test_support/fake_clock.h"
#include "test_support/temp_dir.h"

namespace davrilon::linesim {
namespace {

using namespace std::chrono_literals;

// One-byte strings of the control bytes, 5, 6 and 21, matching kEnq, kAck and kNak.
const std::string kEnqByte(1, '\x05');
const std::string kAckByte(1, '\x06');
const std::string kNakByte(1, '\x15');

// Bytes 0, 1, 2, ... 255, 0, 1, ...: every value on the line.
std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  // Because 7 is odd, i * 7 % 256 takes each byte value exactly once in every run of 256 bytes;
  // for example, i = 37 gives 259 % 256 = 3.
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>(i * 7 % 256);
  return data;
}

unsigned At(const std::string& bytes, std::size_t offset) {
  // at() throws on an offset past the end, so a block that is too short fails the test instead of
  // being read out of range. The cast makes bytes above 127 compare as 128..255 rather than as
  // negative values.
  return static_cast<unsigned char>(bytes.at(offset));
}

// A text field of a block by 1-based position, as the station reads it.
std::string Field(const std::string& block, std::size_t pos, std::size_t length) {
  // Subtracts one to turn the 1-based position into an index: Field(header, 10, 10) reads indices
  // 9 to 18.
  return block.substr(pos - 1, length);
}

// The station's check of a short block: framing, number, complement, sum.
void ExpectGoodShortBlock(const std::string& block, unsigned number) {
  // ASSERT returns at once, so the reads below never run on a block of the wrong size.
  ASSERT_EQ(block.size(), 132u);
  EXPECT_EQ(At(block, 0), 1u);
  EXPECT_EQ(At(block, 1), number);
  // The complement of number 1 is 254, and that of 255 is 0.
  EXPECT_EQ(At(block, 2), 255u - number);
  unsigned sum = 0;
  // Indices 3 to 130 are the 128 data bytes, so header, number and complement are kept out of the
  // sum.
  for (std::size_t i = 3; i < 131; ++i)
    sum += At(block, i);
  EXPECT_EQ(At(block, 131), sum % 256) << "block " << number;
}

// A long block as the station builds it, written out by hand.
std::string LongBlock(unsigned number, const std::string& data) {
  // The block starts out all zero bytes, so data shorter than 1024 bytes leaves zero padding.
  std::string block(1028, '\0');
  block[0] = 2;
  block[1] = static_cast<char>(number);
  block[2] = static_cast<char>(255 - number);
  // The count replaced equals the length inserted, and both are capped at 1024, so the block stays
  // exactly 1028 bytes.
  block.replace(3, std::min<std::size_t>(data.size(), 1024), data.substr(0, 1024));
  unsigned sum = 0;
  for (std::size_t i = 3; i < 1027; ++i)
    sum += static_cast<unsigned char>(block[i]);
  block[1027] = static_cast<char>(sum % 256);
  return block;
}

std::string UploadHeader(long long size, const std::string& name, unsigned number = 2) {
  // Left-aligns a number in a 10-character field. The largest size used, kMaxUploadBytes + 1 =
  // 268435457, has 9 digits and fits.
  auto pad = [](std::string text) {
    text.resize(10, ' ');
    return text;
  };
  // START1 lands at 1-based position 4, the two equal sizes at 10 and 20, and the name at 30,
  // ending in '#'. The default number 2 is kUploadHeaderNumber.
  return LongBlock(number,
                   "START1" + pad(std::to_string(size)) + pad(std::to_string(size)) + name + "#");
}

class CentreTest : public ::testing::Test {
 protected:
  void Start(CentreSettings settings) {
    // Overrides whatever directory the case gave, so every stored upload lands in the temporary
    // directory and Stored can read it.
    settings.store_dir = dir_.path();
    // Each call builds a new Centre. Tests that call Start several times therefore begin from a
    // clean state, while report_ is shared by all of them.
    centre_ = std::make_unique<Centre>(clock_, log_, std::move(settings), report_);
    centre_->BeginCall(1);
    centre_->OnConnected();
  }
  // The station sends `bytes`; what the centre answers.
  std::string Say(const std::string& bytes) {
    centre_->OnBytes(bytes);
    // The tests expect each Say to return only what these bytes produced, with nothing left over
    // from earlier output.
    return centre_->TakeOutput();
  }
  void Wait(Millis span) {
    clock_.Advance(span);
    // Poll after the clock moves is what lets a deadline that has now passed take effect.
    centre_->Poll();
  }
  // Runs the download and the request as a well-behaved station would.
  void ThroughRequest() {
    std::string got = Say(kEnqByte);
    // Each ACK brings the next download packet. After the ACK of the last one, the phase leaves
    // kDownload for kAwaitSecondEnquiry.
    while (centre_->phase() == Centre::Phase::kDownload)
      got = Say(kAckByte);
    ASSERT_EQ(centre_->phase(), Centre::Phase::kAwaitSecondEnquiry);
    // The second ENQ brings the request block. Its ACK gets no reply and leaves the centre waiting
    // for the progress codes and the upload header.
    ASSERT_EQ(Say(kEnqByte).size(), 132u);
    ASSERT_EQ(Say(kAckByte), "");
  }

  FakeClock clock_;
  SimLog log_{clock_, nullptr};
  Report report_;
  TempDir dir_;
  std::unique_ptr<Centre> centre_;
};

// With blocks_per_packet 2, a packet carries 256 file bytes, so a 1000-byte file makes 4 data
// packets.
CentreSettings Download(std::string data, std::string name, int blocks_per_packet) {
  CentreSettings s;
  s.download = std::move(data);
  s.download_name = std::move(name);
  s.blocks_per_packet = blocks_per_packet;
  return s;
}

TEST_F(CentreTest, HeaderBlockCarriesSizesCountsAndName) {
  // size_before 1000 differs from the file's 300 bytes, which shows that each size field takes its
  // own value.
  CentreSettings s = Download(Pattern(300), "DANE.ZIP", 2);
  s.size_before = 1000;
  s.upload_blocks = 1;
  Start(s);
  std::string header = Say(kEnqByte);
  ExpectGoodShortBlock(header, 1);
  EXPECT_EQ(Field(header, 10, 10), "1000      ");
  EXPECT_EQ(Field(header, 20, 10), "300       ");
  // Counts are left-aligned in two characters: blocks_per_packet 2 reads "2 " and upload_blocks 1
  // reads "1 ".
  EXPECT_EQ(Field(header, 30, 2), "2 ");
  EXPECT_EQ(Field(header, 32, 2), "1 ");
  EXPECT_EQ(Field(header, 34, 9), "DANE.ZIP#");
}

TEST_F(CentreTest, NoFileGivesZeroSizeAndAnEmptyName) {
  Start(CentreSettings{});
  std::string header = Say(kEnqByte);
  ExpectGoodShortBlock(header, 1);
  // With no file, the size is 0 and the name is empty, so '#' sits right at position 34. The ACK
  // of the header then brings nothing, because there is no data packet.
  EXPECT_EQ(Field(header, 20, 10), "0         ");
  EXPECT_EQ(Field(header, 34, 1), "#");
  EXPECT_EQ(Say(kAckByte), "") << "nothing follows the header";
  EXPECT_EQ(centre_->phase(), Centre::Phase::kAwaitSecondEnquiry);
}

TEST_F(CentreTest, PacketsCarryTheFileInOrderAndThePaddingIsZero) {
  const std::string file = Pattern(300);
  Start(Download(file, "DANE.ZIP", 2));
  Say(kEnqByte);
  std::string first = Say(kAckByte);
  std::string second = Say(kAckByte);
  // 300 bytes at 2 blocks per packet fill 2 packets, each of 2 × 132 = 264 bytes.
  ASSERT_EQ(first.size(), 264u);
  ASSERT_EQ(second.size(), 264u);
  std::string data;
  for (std::size_t b = 0; b < 2; ++b) {
    // The header took number 1, so both blocks of packet 1 carry 2 and both blocks of packet 2
    // carry 3; every block in a packet shares one number.
    ExpectGoodShortBlock(first.substr(b * 132, 132), 2);
    ExpectGoodShortBlock(second.substr(b * 132, 132), 3);
    data += first.substr(b * 132 + 3, 128);
  }
  data += second.substr(3, 128) + second.substr(132 + 3, 128);
  EXPECT_EQ(data.substr(0, 300), file);
  // The four blocks hold 512 data bytes: the 300 file bytes, then 212 zero bytes.
  EXPECT_EQ(data.substr(300), std::string(212, '\0'));
  EXPECT_EQ(Say(kAckByte), "") << "the store sends ENQ next";
  EXPECT_EQ(centre_->phase(), Centre::Phase::kAwaitSecondEnquiry);
}

TEST_F(CentreTest, NakBringsTheSamePacketAgainAndIsCounted) {
  Start(Download(Pattern(300), "DANE.ZIP", 2));
  std::string header = Say(kEnqByte);
  EXPECT_EQ(Say(kNakByte), header);
  std::string packet = Say(kAckByte);
  EXPECT_EQ(Say(kNakByte), packet);
  EXPECT_EQ(Say(kNakByte), packet);
  Say(kAckByte);
  Say(kAckByte);
  centre_->EndCall("test");
  // The header was NAKed once and packet 1 twice, giving 3 NAKs; the ACKs were for the header and
  // packets 1 and 2, giving 3.
  EXPECT_EQ(report_.lines().front(), "call 1: download acked=3 naked=3");
}

TEST_F(CentreTest, BlockNumbersWrapFrom255To1) {
  // With one block per packet, packet p carries number p + 1. Packet 254 is 255 with complement 0,
  // packet 255 wraps to 1 with complement 254, and 260 packets exist to reach past the wrap.
  Start(Download(Pattern(260 * 128), "BIG.ZIP", 1));
  EXPECT_EQ(At(centre_->DataPacket(253), 1), 254u);
  EXPECT_EQ(At(centre_->DataPacket(254), 1), 255u);
  EXPECT_EQ(At(centre_->DataPacket(254), 2), 0u);
  EXPECT_EQ(At(centre_->DataPacket(255), 1), 1u);
  EXPECT_EQ(At(centre_->DataPacket(255), 2), 254u);
  EXPECT_EQ(At(centre_->DataPacket(256), 1), 2u);
}

struct RequestCase {
  const char* name;
  std::optional<std::string> request;
  std::string params;
  std::string name_field;
  // The expected rows put the params at 30 when the request name contains "PREZES.PC" in that
  // exact case, and at 60 otherwise.
  std::size_t params_at;
};
// Named by its row in test listings.
void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestBlockTest : public CentreTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestBlockTest, FieldsSitWhereTheStoreLooks) {
  CentreSettings s;
  s.request_name = GetParam().request;
  s.params = GetParam().params;
  Start(s);
  // There is no file, so the ENQ and ACK pass the header-only download, and the next ENQ brings
  // the request block.
  Say(kEnqByte);
  Say(kAckByte);
  std::string block = Say(kEnqByte);
  ExpectGoodShortBlock(block, 1);
  EXPECT_EQ(Field(block, 4, 6), "START2");
  EXPECT_EQ(Field(block, 10, 20), GetParam().name_field);
  const std::string& params = GetParam().params;
  EXPECT_EQ(Field(block, GetParam().params_at, params.size() + 1), params + "#");
  // The first '#' must be the one right after the params, so neither the name field nor the
  // padding may hold a '#'.
  EXPECT_EQ(block.find('#'), GetParam().params_at - 1 + params.size()) << "no '#' before";
  EXPECT_EQ(Say(kNakByte), block);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestBlockTest,
    ::testing::Values(
        RequestCase{"Ordinary", "SPRZ0101.ZIP", "7", "SPRZ0101.ZIP        ", 60},
        RequestCase{"Prezes", "PREZES.PC", "30", "PREZES.PC           ", 30},
        RequestCase{"PrezesInsideALongerName", "X_PREZES.PC", "", "X_PREZES.PC         ", 30},
        RequestCase{"LowerCaseIsOrdinary", "prezes.pc", "1", "prezes.pc           ", 60},
        RequestCase{"NamesNoFile", std::nullopt, "CENNIK", std::string(20, ' '), 60},
        RequestCase{"FullWidthName", "ABCDEFGHIJKLMNOP.ZIP", "", "ABCDEFGHIJKLMNOP.ZIP", 60}),
    [](const auto& test) { return std::string(test.param.name); });

class CentreUploadTest : public CentreTest {
 protected:
  void SetUp() override {
    // The 200 download bytes fit one packet. upload_blocks 2 makes each upload packet two long
    // blocks, so 2500 bytes arrive as 2048 bytes and then 452.
    CentreSettings s = Download(Pattern(200), "CENNIK.ZIP", 4);
    s.request_name = "SPRZ0101.ZIP";
    s.upload_blocks = 2;
    SetUpWith(s);
  }
  void SetUpWith(CentreSettings s) {
    Start(std::move(s));
    ThroughRequest();
  }
  // Two long blocks of `data` from `offset`, numbered `number`.
  std::string Packet(const std::string& data, std::size_t offset, unsigned number) {
    std::string packet;
    for (std::size_t b = 0; b < 2; ++b) {
      std::size_t at = offset + b * 1024;
      // Both blocks carry the same number. A block that starts past the end of the data is sent
      // all zeros.
      packet += LongBlock(number, at < data.size() ? data.substr(at, 1024) : std::string());
    }
    return packet;
  }
  std::string Stored(const std::string& name) { return dir_.Read(name); }

  const std::string upload_ = Pattern(2500);
};

TEST_F(CentreUploadTest, CodesHeaderAndPacketsAreVerifiedAndTheFileStored) {
  // The four codes 11 to 14, with 14 repeated, get no answer but are recorded in order.
  for (char code : std::string("\x0b\x0c\x0d\x0e\x0e"))
    EXPECT_EQ(Say(std::string(1, code)), "");
  EXPECT_EQ(Say(UploadHeader(2500, "SPRZ0101.ZIP")), kAckByte);
  // The upload header took number 2, so the data packets carry 3 and then 4.
  EXPECT_EQ(Say(Packet(upload_, 0, 3)), kAckByte);
  // The last packet's unused tail holds whatever the store's buffer held.
  std::string last = LongBlock(4, upload_.substr(2048) + std::string(572, 'x')) +
                     LongBlock(4, std::string(1024, 'y'));
  EXPECT_EQ(Say(last), kAckByte);
  // Only the 2500 bytes the header announced are stored; the 572 'x' bytes and the all-'y' block
  // are dropped.
  EXPECT_EQ(Stored("SPRZ0101.ZIP"), upload_);
  EXPECT_EQ(centre_->phase(), Centre::Phase::kAwaitHangUp);
  centre_->EndCall("the station hung up");
  EXPECT_EQ(report_.lines(),
            (std::vector<std::string>{
                "call 1: download acked=2 naked=0", "call 1: request acked=1 naked=0",
                "call 1: codes 11 12 13 14 14", "call 1: upload stored SPRZ0101.ZIP 2500 bytes",
                "call 1: upload acked=3 naked=0 silent=0", "call 1: end: the station hung up"}));
}

TEST_F(CentreUploadTest, BadBlocksAreRefusedAndTheRepeatAccepted) {
  Say(UploadHeader(2500, "SPRZ0101.ZIP"));
  std::string good = Packet(upload_, 0, 3);
  std::string bad_sum = good;
  // Index 1038 is a data byte of the second block, so its sum no longer matches while the framing
  // stays good.
  bad_sum[1028 + 10] ^= 1;
  std::string bad_number = Packet(upload_, 0, 4);
  std::string bad_complement = good;
  // Block number 3 needs complement 252, so a 0 there is refused.
  bad_complement[2] = 0;
  EXPECT_EQ(Say(bad_sum), kNakByte);
  EXPECT_EQ(Say(bad_number), kNakByte);
  EXPECT_EQ(Say(bad_complement), kNakByte);
  // Refused packets do not advance the expected number, so the good packet 3 is still accepted
  // after three NAKs.
  EXPECT_EQ(Say(good), kAckByte);
  EXPECT_EQ(Say(Packet(upload_, 2048, 4)), kAckByte);
  EXPECT_EQ(Stored("SPRZ0101.ZIP"), upload_);
}

TEST_F(CentreUploadTest, AShortPacketIsRefusedAfterItsGap) {
  Say(UploadHeader(2500, "SPRZ0101.ZIP"));
  std::string packet = Packet(upload_, 0, 3);
  // 1500 of the packet's 2056 bytes arrive. Nothing is answered while more bytes may still come.
  EXPECT_EQ(Say(packet.substr(0, 1500)), "");
  clock_.Advance(kPacketGap - 1ms);
  centre_->Poll();
  EXPECT_EQ(centre_->TakeOutput(), "");
  // At exactly kPacketGap after the last byte, the partial packet is refused.
  Wait(1ms);
  EXPECT_EQ(centre_->TakeOutput(), kNakByte);
  // The partial bytes were discarded, so a full repeat is read from its first byte.
  EXPECT_EQ(Say(packet), kAckByte) << "the repeat is read from its start";
}

TEST_F(CentreUploadTest, HeaderOfNoUploadEndsTheExchange) {
  // A size of 0 ends the exchange once the header is ACKed.
  EXPECT_EQ(Say(UploadHeader(0, "")), kAckByte);
  EXPECT_EQ(centre_->phase(), Centre::Phase::kAwaitHangUp);
  centre_->EndCall("x");
  EXPECT_EQ(report_.lines()[3], "call 1: upload none");
  // An upload name that differs from the request is reported, but the header is still accepted.
  EXPECT_EQ(report_.lines()[4], "call 1: upload name '' differs from the request 'SPRZ0101.ZIP'");
}

TEST_F(CentreUploadTest, BadHeadersAreRefused) {
  // These four headers fail on number, tag, the missing '#', and a size above kMaxUploadBytes.
  // None of them moves the phase on.
  EXPECT_EQ(Say(UploadHeader(2500, "SPRZ0101.ZIP", 3)), kNakByte) << "number 3";
  std::string no_tag = LongBlock(2, "START9" + std::string(20, ' ') + "A#");
  EXPECT_EQ(Say(no_tag), kNakByte);
  std::string no_end = LongBlock(2, "START1" + std::string(20, ' ') + std::string(30, 'A'));
  EXPECT_EQ(Say(no_end), kNakByte);
  EXPECT_EQ(Say(UploadHeader(kMaxUploadBytes + 1, "HUGE.ZIP")), kNakByte);
  EXPECT_EQ(centre_->phase(), Centre::Phase::kAwaitUploadHeader);
}

TEST_F(CentreUploadTest, NameFromTheLineCannotLeaveTheStoreDirectory) {
  // The name mixes backslash and slash parent steps. The file is expected to be stored under its
  // last component inside the store directory and nowhere above it.
  Say(UploadHeader(10, "..\\../EVIL.ZIP"));
  // Ten data bytes in the first block and an empty second block make the whole upload.
  Say(LongBlock(3, "0123456789") + LongBlock(3, ""));
  EXPECT_EQ(Stored("EVIL.ZIP"), "0123456789");
  EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path() / "EVIL.ZIP"));
}

// Download faults: the first `times` sendings of a packet are spoiled, later ones are good.
struct DownloadFaultCase {
  const char* name;
  // Selects which Fault of CentreSettings the case sets, so one test body serves every download
  // fault.
  Fault CentreSettings::*fault;
  int packet;
  int times;
};
// Named by its row in test listings.
void PrintTo(const DownloadFaultCase& c, std::ostream* os) {
  *os << c.name;
}

class DownloadFaultTest : public CentreTest,
                          public ::testing::WithParamInterface<DownloadFaultCase> {};

TEST_P(DownloadFaultTest, SpoilsTheFirstSendingsOfThePacketOnly) {
  const std::string file = Pattern(1000);
  CentreSettings clean = Download(file, "DANE.ZIP", 2);
  CentreSettings faulty = clean;
  faulty.*GetParam().fault = Fault{GetParam().packet, GetParam().times};
  // The reference Centre never begins a call; it is only asked for the clean header block or data
  // packet to compare against.
  Centre reference(clock_, log_, clean, report_);
  Start(faulty);
  std::string good_packet = GetParam().packet == 0 ? reference.DownloadHeaderBlock()
                                                   : reference.DataPacket(GetParam().packet);

  std::string got = Say(kEnqByte);
  // The ENQ brought packet 0, the header, and each ACK brings the next packet, so this stops with
  // the faulted packet in hand.
  for (int p = 1; p <= GetParam().packet; ++p)
    got = Say(kAckByte);
  for (int t = 0; t < GetParam().times; ++t) {
    EXPECT_FALSE(got.empty()) << "sending " << t + 1;
    EXPECT_NE(got, good_packet) << "sending " << t + 1;
    // Each NAK asks for the same packet again. After `times` spoiled sendings, the next one must
    // match the clean packet.
    got = Say(kNakByte);
  }
  EXPECT_EQ(got, good_packet);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DownloadFaultTest,
    ::testing::Values(DownloadFaultCase{"CorruptHeader", &CentreSettings::corrupt_block, 0, 1},
                      DownloadFaultCase{"CorruptData", &CentreSettings::corrupt_block, 2, 3},
                      DownloadFaultCase{"WrongNumber", &CentreSettings::wrong_number, 1, 1},
                      DownloadFaultCase{"ShortPacket", &CentreSettings::short_packet, 3, 2}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(CentreTest, FaultsSpoilWhatTheyNameAndNothingElse) {
  CentreSettings clean = Download(Pattern(1000), "DANE.ZIP", 2);
  Centre reference(clock_, log_, clean, report_);
  std::string good = reference.DataPacket(1);

  CentreSettings s = clean;
  s.corrupt_block = Fault{1, 1};
  Start(s);
  Say(kEnqByte);
  std::string corrupt = Say(kAckByte);
  ASSERT_EQ(corrupt.size(), good.size());
  // corrupt_block changes only the data of the packet's second block. The sum byte at index 263
  // keeps its clean value, so it no longer fits.
  EXPECT_EQ(corrupt.substr(0, 132), good.substr(0, 132)) << "only the second block";
  EXPECT_EQ(corrupt.substr(132, 3), good.substr(132, 3)) << "framing kept";
  EXPECT_NE(corrupt.substr(132 + 3, 128), good.substr(132 + 3, 128));
  EXPECT_EQ(corrupt[131 + 132], good[131 + 132]) << "the sum no longer fits the data";

  s = clean;
  s.wrong_number = Fault{1, 1};
  Start(s);
  Say(kEnqByte);
  std::string renumbered = Say(kAckByte);
  EXPECT_EQ(At(renumbered, 1), 2u);
  // wrong_number raises the packet's last block from 2 to 3, and its complement 252 fits that
  // number.
  EXPECT_EQ(At(renumbered, 132 + 1), 3u) << "last block numbered one too high";
  EXPECT_EQ(At(renumbered, 132 + 2), 252u) << "with a fitting complement";

  s = clean;
  s.short_packet = Fault{1, 1};
  Start(s);
  Say(kEnqByte);
  // A short packet ends 66 bytes early, half of a short block.
  EXPECT_EQ(Say(kAckByte), good.substr(0, good.size() - 66));
}

TEST_F(CentreTest, SilenceAfterAPacketSwallowsTheNextRequests) {
  CentreSettings s = Download(Pattern(1000), "DANE.ZIP", 2);
  // silent_after {1, 2}: after packet 1 is ACKed, the next two requests from the store go
  // unanswered.
  s.silent_after = Fault{1, 2};
  Start(s);
  Say(kEnqByte);
  std::string first = Say(kAckByte);
  EXPECT_EQ(Say(kAckByte), "") << "ACK of packet 1 unanswered";
  EXPECT_EQ(Say(kNakByte), "") << "the store's NAK unanswered";
  // The NAK after the silence brings packet 2, numbered 3, not a repeat of packet 1, so the
  // swallowed ACK still moved the download on.
  std::string second = Say(kNakByte);
  EXPECT_EQ(At(second, 1), 3u) << "then packet 2 after all";
  EXPECT_EQ(second.size(), first.size());
}

TEST_F(CentreTest, FaultsMayBeKeptToOneCall) {
  CentreSettings s = Download(Pattern(1000), "DANE.ZIP", 2);
  s.silent_after = Fault{1, 1};
  s.corrupt_block = Fault{1, 1};
  // Faults act only on call 2. Call 1 runs clean and is followed straight away by call 2 on the
  // same Centre.
  s.faults_on_call = 2;
  Start(s);  // call 1: no faults
  Say(kEnqByte);
  std::string clean = Say(kAckByte);
  EXPECT_NE(Say(kAckByte), "") << "call 1 is not silenced";
  centre_->BeginCall(2);
  centre_->OnConnected();
  Say(kEnqByte);
  EXPECT_NE(Say(kAckByte), clean) << "call 2 gets the corrupted packet";
  EXPECT_EQ(Say(kAckByte), "") << "and the silence";
}

TEST_F(CentreTest, SilenceAfterTheLastPacketLeavesTheSecondEnquiryUnanswered) {
  CentreSettings s = Download(Pattern(100), "DANE.ZIP", 1);
  s.silent_after = Fault{1, 1};
  Start(s);
  Say(kEnqByte);
  Say(kAckByte);
  // With one data packet, the ACK and the following ENQ arrive in one chunk and both go
  // unanswered. Only the next ENQ brings the 132-byte request block.
  EXPECT_EQ(Say(kAckByte + kEnqByte), "");
  EXPECT_EQ(Say(kEnqByte).size(), 132u);
}

struct UploadFaultCase {
  const char* name;
  Fault CentreSettings::*fault;
  int packet;
  int times;
  std::string wrong_reply;
};
// Named by its row in test listings.
void PrintTo(const UploadFaultCase& c, std::ostream* os) {
  *os << c.name;
}

class UploadFaultTest : public CentreUploadTest,
                        public ::testing::WithParamInterface<UploadFaultCase> {
 protected:
  void SetUp() override {
    CentreSettings s = Download(Pattern(200), "CENNIK.ZIP", 4);
    s.request_name = "SPRZ0101.ZIP";
    s.upload_blocks = 2;
    s.*GetParam().fault = Fault{GetParam().packet, GetParam().times};
    SetUpWith(s);
  }
};

TEST_P(UploadFaultTest, AGoodPacketGetsTheWrongReplyTTimesThenAck) {
  // Index 0 is the upload header and indices 1 and 2 are the data packets, matching the fault's
  // packet numbering.
  std::vector<std::string> sends = {UploadHeader(2500, "SPRZ0101.ZIP"), Packet(upload_, 0, 3),
                                    Packet(upload_, 2048, 4)};
  for (int p = 0; p < 3; ++p) {
    if (p == GetParam().packet) {
      // The same good bytes are sent `times` times, and each time get the wrong reply: a NAK, or
      // nothing when silent.
      for (int t = 0; t < GetParam().times; ++t)
        EXPECT_EQ(Say(sends[static_cast<std::size_t>(p)]), GetParam().wrong_reply);
    }
    EXPECT_EQ(Say(sends[static_cast<std::size_t>(p)]), kAckByte) << "packet " << p;
  }
  // The stored file equals the upload, so packets that were repeated are not stored twice.
  EXPECT_EQ(Stored("SPRZ0101.ZIP"), upload_);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UploadFaultTest,
    ::testing::Values(UploadFaultCase{"NakHeader", &CentreSettings::nak_upload, 0, 2, kNakByte},
                      UploadFaultCase{"NakData", &CentreSettings::nak_upload, 1, 4, kNakByte},
                      UploadFaultCase{"SilentHeader", &CentreSettings::silent_upload, 0, 1, ""},
                      UploadFaultCase{"SilentLast", &CentreSettings::silent_upload, 2, 3, ""}),
    [](const auto& test) { return std::string(test.param.name); });

// Drops: the connection goes right after the named download packet is sent,
// or instead of the answer to the named upload packet.
struct DropCase {
  const char* name;
  Fault CentreSettings::*fault;
  int packet;
  // For the upload cases, 5 ACKs cover the header and the four data packets, which brings the
  // phase to the second ENQ.
  int packets_before;  // download packets the station acknowledges before the drop
  const char* report;
};
// Named by its row in test listings.
void PrintTo(const DropCase& c, std::ostream* os) {
  *os << c.name;
}

class DropTest : public CentreUploadTest, public ::testing::WithParamInterface<DropCase> {
 protected:
  // Left empty so that the fixture's own exchange is not run; each case builds its settings in
  // UntilDrop.
  void SetUp() override {}
  // Plays a well-behaved station until the centre wants the line dropped;
  // what the centre sent in reply to the last thing the station said.
  std::string UntilDrop() {
    CentreSettings s = Download(Pattern(1000), "CENNIK.ZIP", 2);
    s.request_name = "SPRZ0101.ZIP";
    s.upload_blocks = 2;
    s.*GetParam().fault = Fault{GetParam().packet, 1};
    Start(s);
    std::string got = Say(kEnqByte);
    // The loop stops as soon as a drop is wanted, so a download drop returns the packet that was
    // just sent.
    for (int p = 0; p < GetParam().packets_before && !centre_->wants_drop(); ++p) {
      EXPECT_FALSE(got.empty());
      got = Say(kAckByte);
    }
    if (centre_->wants_drop())
      return got;
    EXPECT_EQ(Say(kEnqByte).size(), 132u) << "the request block";
    EXPECT_EQ(Say(kAckByte), "");
    std::vector<std::string> sends = {UploadHeader(2500, "SPRZ0101.ZIP"), Packet(upload_, 0, 3),
                                      Packet(upload_, 2048, 4)};
    for (const std::string& send : sends) {
      got = Say(send);
      if (centre_->wants_drop())
        return got;
      EXPECT_EQ(got, kAckByte);
    }
    return got;
  }
};

TEST_P(DropTest, TheConnectionGoesAtTheNamedPacketOnly) {
  std::string last = UntilDrop();
  ASSERT_TRUE(centre_->wants_drop());
  // A download drop comes after a packet is sent, so something went out; an upload drop replaces
  // the reply, so nothing did.
  if (GetParam().fault == &CentreSettings::drop_download)
    EXPECT_FALSE(last.empty()) << "the packet went out before the drop";
  else
    EXPECT_EQ(last, "") << "no answer to the packet";
  EXPECT_FALSE(dir_.Exists("SPRZ0101.ZIP")) << "nothing stored";
  // With a drop pending there is no deadline, so Poll cannot give up before the connection is
  // closed.
  EXPECT_EQ(centre_->NextDeadline(), std::nullopt) << "the centre does not give up meanwhile";
  centre_->EndCall("the station's connection ended");
  const auto& lines = report_.lines();
  ASSERT_GE(lines.size(), 2u);
  // The drop line is the next-to-last report line; the last is the end line written by EndCall.
  EXPECT_EQ(lines[lines.size() - 2], GetParam().report);

  centre_->clear_drop();
  centre_->BeginCall(2);
  EXPECT_FALSE(centre_->wants_drop());
}

INSTANTIATE_TEST_SUITE_P(
    Drops, DropTest,
    ::testing::Values(DropCase{"DownloadHeader", &CentreSettings::drop_download, 0, 0,
                               "call 1: dropped after download packet 0"},
                      DropCase{"DownloadPacket", &CentreSettings::drop_download, 3, 3,
                               "call 1: dropped after download packet 3"},
                      DropCase{"UploadHeader", &CentreSettings::drop_upload, 0, 5,
                               "call 1: dropped after the upload header block"},
                      DropCase{"UploadPacket", &CentreSettings::drop_upload, 2, 5,
                               "call 1: dropped after upload packet 2"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(CentreTest, ACallWithSettingsOfItsOwnKeepsThemForTheCallsAfterIt) {
  // The header plus 4 data packets make 5 sendings while the phase is kDownload. The cap of 100
  // ends the loop if the phase never changes.
  CentreSettings first = Download(Pattern(1000), "DANE.ZIP", 2);  // 4 packets
  first.corrupt_block = Fault{1, 1};
  Start(first);
  Say(kEnqByte);
  int packets = 0;
  while (centre_->phase() == Centre::Phase::kDownload && packets < 100) {
    Say(kAckByte);
    ++packets;
  }
  EXPECT_EQ(packets, 5) << "header and 4 data packets";

  // 300 bytes at one block per packet make 3 packets: 128, 128 and 44 file bytes.
  CentreSettings second = Download(Pattern(300), "NOWY.ZIP", 1);  // 3 packets
  second.upload_blocks = 2;
  Centre reference(clock_, log_, second, report_);
  centre_->BeginCall(2, second);
  centre_->OnConnected();
  EXPECT_EQ(Say(kEnqByte), reference.DownloadHeaderBlock());
  EXPECT_EQ(Field(reference.DownloadHeaderBlock(), 34, 9), "NOWY.ZIP#");
  EXPECT_EQ(Say(kAckByte), reference.DataPacket(1)) << "the first call's fault is gone";
  EXPECT_EQ(Say(kAckByte), reference.DataPacket(2));
  EXPECT_EQ(Say(kAckByte), reference.DataPacket(3));
  EXPECT_EQ(Say(kAckByte), "");
  EXPECT_EQ(centre_->phase(), Centre::Phase::kAwaitSecondEnquiry);

  // BeginCall without settings reuses call 2's settings, so call 3 sends the same header block.
  centre_->BeginCall(3);
  centre_->OnConnected();
  EXPECT_EQ(Say(kEnqByte), reference.DownloadHeaderBlock()) << "call 3 as call 2";
}

TEST_F(CentreTest, GivesUpWhenTheStoreFallsSilent) {
  Start(CentreSettings{});
  // Nothing is sent after connecting. One millisecond short of kEnquiryWait the centre still
  // waits, and at exactly kEnquiryWait it gives up.
  Wait(kEnquiryWait - 1ms);
  EXPECT_FALSE(centre_->wants_hang_up());
  Wait(1ms);
  EXPECT_TRUE(centre_->wants_hang_up());
  EXPECT_EQ(centre_->give_up_reason(), "nothing came while waiting for the first ENQ");
}

TEST_F(CentreTest, WaitsBoundedlyForTheHangUpAfterTheExchange) {
  CentreSettings s;
  s.hangup_wait = 5s;
  Start(s);
  ThroughRequest();
  Say(UploadHeader(0, ""));
  // A header of no upload ends the exchange, and the deadline becomes exactly hangup_wait from
  // now.
  EXPECT_EQ(centre_->NextDeadline(), clock_.Monotonic() + 5s);
  Wait(5s);
  EXPECT_TRUE(centre_->wants_hang_up());
  EXPECT_EQ(centre_->give_up_reason(), "the station did not hang up");
}

TEST_F(CentreTest, RelayMayTakeLongerThanTheStoresLimit) {
  CentreSettings s;
  s.request_name = "SPRZ0101.ZIP";
  Start(s);
  ThroughRequest();
  // 300 s of preparation followed by 10 s more is still below kPreparationWait of 600 s, so a late
  // code 14 is accepted and the centre does not give up.
  Wait(300s);
  Say("\x0e");
  Wait(10s);
  EXPECT_FALSE(centre_->wants_hang_up());
  EXPECT_EQ(centre_->codes(), std::vector<int>{14});
}

}  // namespace
}  // namespace davrilon::linesim
