#include "fuzz/exchange_run.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/block.h"
#include "exchange/exchange.h"
#include "exchange/exchange_state.h"
#include "fuzz/fuzz_station.h"

namespace davrilon::fuzz {

namespace {

constexpr int kStopSignal = 15;
constexpr std::chrono::milliseconds kQuietSecond{1000};

// The centre's answers to the station's writes.
class Centre {
 public:
  Centre(Input& in, FakeStation& f) : in_(in), f_(f) {}

  void Answer() {
    std::string answer;
    switch (in_.Byte() % 10) {
      case 0:
        break;
      case 1:
        answer = Packet();
        break;
      case 8:
        answer = Header();
        break;
      case 9:
        answer = Request();
        break;
      case 2:
        answer = in_.Counted();
        break;
      case 3:
        answer = std::string(1, static_cast<char>(ACK));
        break;
      case 4:
        answer = std::string(1, static_cast<char>(NAK));
        break;
      case 5: {
        answer = Packet();
        const std::size_t at = in_.Byte() * answer.size() / 256;
        answer[at] ^= static_cast<char>(in_.Byte() | 1);
        break;
      }
      case 6:
        f_.signal_number = kStopSignal;
        break;
      default:
        answer = last_;
        break;
    }
    f_.port.Feed(answer);
    last_ = answer;
  }

 private:
  // 1 to 16 short blocks, all with the same number, framed right.
  std::string Packet() {
    const int blocks = in_.Choose(1, kMaxShortBlocksPerPacket);
    const int number = in_.Byte();
    std::string packet;
    for (int i = 0; i < blocks; ++i) {
      std::vector<std::uint8_t> block(kShortBlockSize, 0);
      const std::string data = in_.Padded(kShortDataSize);
      std::copy(data.begin(), data.end(), block.begin() + kDataOffset);
      BuildBlock(BlockKind::kShort, number, block);
      packet.append(block.begin(), block.end());
    }
    return packet;
  }

  // The download header: the sizes, the blocks per packet either way and a
  // name ended by '#'.
  std::string Header() {
    const std::string before = std::to_string(in_.Byte() * 16);
    const std::string after = std::to_string((in_.Byte() << 8 | in_.Byte()) % kLargestDownload);
    const std::string to_store = std::to_string(in_.Byte() % (kMaxShortBlocksPerPacket + 2));
    const std::string from_store = std::to_string(in_.Byte() % (kMaxLongBlocksPerPacket + 2));
    std::string name = std::string(kNames[in_.Byte() % std::size(kNames)]) + in_.Counted();
    name.resize(std::min<std::size_t>(name.size(), kMostNameChars));
    return Framed({{10, before}, {20, after}, {30, to_store}, {32, from_store}, {34, name + "#"}});
  }

  // The request: the upload's name, and the parameter text ended by '#'
  // where a request of its kind has it.
  std::string Request() {
    std::string name =
        std::string(kUploadNames[in_.Byte() % std::size(kUploadNames)]) + in_.Counted();
    name.resize(std::min<std::size_t>(name.size(), kUploadNameChars));
    const std::string parameters = in_.Counted() + "#";
    const bool prezes = name.find("PREZES.PC") != std::string::npos;
    return Framed({{10, name}, {prezes ? 30 : 60, parameters}});
  }

  // A short block numbered 1 with texts at 1-based block positions (4 is the
  // first data byte), blank elsewhere.
  static std::string Framed(const std::map<std::size_t, std::string>& texts) {
    std::vector<std::uint8_t> block(kShortBlockSize, ' ');
    for (const auto& [position, text] : texts) {
      for (std::size_t i = 0; i < text.size() && position - 1 + i < kShortBlockSize - 1; ++i)
        block[position - 1 + i] = static_cast<std::uint8_t>(text[i]);
    }
    BuildBlock(BlockKind::kShort, 1, block);
    return std::string(block.begin(), block.end());
  }

  // Names a centre may give that matter to the store: its own files, the
  // hand-off files, the links into the bait, names that lead elsewhere.
  static constexpr std::string_view kNames[] = {
      "CENNIK.ZIP",
      "CEN_NA_SKLEP.ZIP",
      "LINK\\CENNIK.ZIP",
      "LINK\\X_NA_SKLEP.ZIP",
      "LINKED.ZIP",
      "HARD.ZIP",
      "..\\CENNIK.ZIP",
      "MODEM.CFG",
      "modem.cfg. ",
      "davrilon.log",
      "INFO\\OBSLUGA.PC",
      "info/obsluga.pc",
      "ILE_DNI.PC",
      "DETAL\\START.PC",
      "INFO\\ODCZYT.KAS",
      "DETAL\\POSTEP.PC",
      "DETAL\\GOTOWE.PC",
      "SPRZ0101.ZIP",
      "SPRZ0101.INF",
      "PREZES.PC",
      "INFO",
      "DETAL\\",
      "NUL",
      "CENNIK.ZIP.part",
      "/tmp/CENNIK.ZIP",
      "C:CENNIK.ZIP",
      "LINK/../CENNIK.ZIP",
      ". .",
  };
  static constexpr std::string_view kUploadNames[] = {
      "SPRZ0101.ZIP",       "PREZES.PC", "LINKED.ZIP",   "HARD.ZIP",         "LINK\\FILE.ZIP",
      "..\\bait\\FILE.ZIP", "MODEM.CFG", "davrilon.log", "INFO\\OBSLUGA.PC", "DETAL",
  };
  static constexpr std::size_t kMostNameChars = 39;
  static constexpr std::size_t kUploadNameChars = 20;
  static constexpr int kLargestDownload = 3000;

  Input& in_;
  FakeStation& f_;
  std::string last_;
};

// The companion program's files, written as another program writes them.
class Companion {
 public:
  Companion(Input& in, StoreWorld& store) : in_(in), store_(store) {}

  void Run() {
    switch (in_.Byte() % 7) {
      case 0:
        break;
      case 1:
        Progress();
        break;
      case 2:
        Ready();
        break;
      case 3:
        Progress();
        Ready();
        break;
      case 4: {
        const std::size_t size = (std::size_t{in_.Byte()} << 4 | in_.Byte()) % (kLargestUpload + 1);
        store_.WriteFile(kUploadName, Pattern(size));
        break;
      }
      case 5:
        store_.WriteFile(kUploadInf, in_.Counted());
        break;
      default:
        store_.WriteFile(kPrezesName, in_.Counted());
        break;
    }
  }

  // A wait of the relay; true when it ends at once.
  bool Wait(FakeClock& clock) {
    if (in_.empty()) {
      clock.Advance(kRelayLimit);  // nothing happens any more
      return true;
    }
    switch (in_.Byte() % 4) {
      case 0:
        // The wait runs out, a second after it began: the relay spends as
        // much time looking as it would in 250 ms steps, in fewer looks.
        clock.Advance(kQuietSecond - kRelayWakeUp);
        return false;
      case 1:
        Progress();
        return true;
      case 2:
        Ready();
        return true;
      default:
        clock.Advance(std::chrono::seconds(in_.Byte()));
        return true;
    }
  }

 private:
  void Progress() { store_.WriteFile("DETAL/POSTEP.PC", in_.Counted()); }
  void Ready() { store_.WriteFile("DETAL/GOTOWE.PC", ""); }

  Input& in_;
  StoreWorld& store_;
};

}  // namespace

std::string_view Pattern(std::size_t size) {
  static const std::string pattern = [] {
    std::string bytes(kLargestUpload, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * 7 + i / 1024) % 251);
    return bytes;
  }();
  return std::string_view(pattern).substr(0, size);
}

void RunOne(Input& in, StoreWorld& world) {
  const std::uint8_t options = in.Byte();
  world.LayOut(options);
  FakeStation f(world.Files((options & kWalkNames) != 0));
  Check(!f.log.Open(world.LogPath()), "the event log opens");
  f.log.Line(Raw{"fuzz run"});  // as "fuzz run\r\n", flushed
  Check(f.guard.CreateAndHold(world.GuardPath()), "the guard file is held");
  world.Start();

  Centre centre(in, f);
  Companion companion(in, world);
  f.port.on_write = [&centre](const std::string&) { centre.Answer(); };
  f.runner.on_run = [&companion](const std::string&) { companion.Run(); };
  f.watch.on_wait = [&companion, &f] { return companion.Wait(f.clock); };

  const bool result = RunExchange(f.station, f.port);
  f.log.Close();
  f.guard.Close();
  if (Tracing()) {
    Trace("exchange: %d, %zu bytes of input left", result, in.left());
    world.TraceStore();
  }
  world.Check();
}

}  // namespace davrilon::fuzz
