// A whole exchange (RunExchange) against a centre, a companion program and a
// clock that the fuzz input drives, on a store that is either on the disk
// (exchange_disk_fuzz.cpp: the system's own files, links and renames) or in
// memory (exchange_fuzz.cpp: memory_store.h, no system call for the store's
// files, many times the runs a second). After every run, on either:
//  - nothing was created, changed or deleted outside the store directory: the
//    store lies four levels below the scratch root, beside a bait directory
//    that symbolic and hard links in the store point into;
//  - the station's own live files (davrilon.log, INFO\OBSLUGA.PC) are the
//    same files as before, the guard file unchanged and the log only appended
//    to (a MODEM.CFG from the centre is an update for the next start);
//  - every NAME.part that the station made is renamed or deleted by the end
//    (a name of the centre's own that ends in ".part" is fine).
// Every run ends in virtual time: the port's reads, the pauses and the
// relay's waits move the fake clock, and every answer comes from the input.
//
// Input: one byte of options (bit 0: names resolved component by component
// instead of by the kernel; bit 1: links into the bait in the store; bit 2:
// a link into the bait where the exchange writes a received file's INF file), then
// records taken as they are needed:
//  - for each write of the station, the centre's answer (one byte chooses:
//    0 silence, 1 a packet of framed short blocks, 2 raw bytes, 3 ACK, 4 NAK,
//    5 a packet spoiled in one byte, 6 a stop signal, 7 the last answer again,
//    8 a download header and 9 a request block made of fields, with names
//    from a list of those that matter to the store and any bytes after them);
//  - for each run of a companion program, what it leaves (0 nothing, 1 a
//    progress value, 2 the ready mark, 3 both, 4 the upload file, 5 the
//    upload's INF file, 6 the Prezes file);
//  - for each wait of the progress relay, what happens meanwhile (0 a second
//    passes, 1 a progress value, 2 the ready mark, 3 any number of seconds pass).
// An input that has run out is a silent centre, a companion program that does
// nothing and a relay that waits out its limit. The same input runs the same
// exchange on both stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "store_files/store_files.h"

namespace davrilon::fuzz {

inline constexpr std::uint8_t kWalkNames = 1;
inline constexpr std::uint8_t kBaitLinks = 2;
inline constexpr std::uint8_t kHandOffTraps = 4;

inline constexpr std::string_view kModemCfg = "1\r\n\r\n1\r\n1\r\n";
inline constexpr const char* kUploadName = "SPRZ0101.ZIP";
inline constexpr const char* kUploadInf = "SPRZ0101.INF";
inline constexpr const char* kPrezesName = "PREZES.PC";
inline constexpr std::string_view kLogMark = "fuzz run\r\n";
inline constexpr std::size_t kLargestUpload = 4095;

// The first `size` bytes of a fixed pattern: the upload's content.
std::string_view Pattern(std::size_t size);

// The store that a run works on. A run lays it out, opens the log and holds
// the guard file at LogPath() and GuardPath(), calls Start(), runs the
// exchange (the companion writes with WriteFile), closes both and calls
// Check().
class StoreWorld {
 public:
  virtual ~StoreWorld() = default;
  // The store as a station finds it at the start of a call (`options` as the
  // input's first byte has them).
  virtual void LayOut(std::uint8_t options) = 0;
  // The station's view of the store: names resolved by the kernel or walked.
  virtual StoreFiles& Files(bool walk) = 0;
  virtual const std::filesystem::path& LogPath() const = 0;
  virtual const std::filesystem::path& GuardPath() const = 0;
  // Notes which files the log and the guard file are, and starts watching
  // the new files made in the store.
  virtual void Start() = 0;
  // A file below the store ('/'-separated), written as another program
  // writes it: created or truncated, through a link at its name.
  virtual void WriteFile(const char* name, std::string_view bytes) = 0;
  // Tells what the store holds and the log says (DAVRILON_FUZZ_TRACE).
  virtual void TraceStore() = 0;
  // The checks of a run, once the log and the guard file are closed.
  virtual void Check() = 0;
};

// One run of the exchange on `world`, from the input after its options byte.
void RunOne(Input& in, StoreWorld& world);

}  // namespace davrilon::fuzz
