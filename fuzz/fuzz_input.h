// What the fuzz targets share: the input read front to back as a sequence of
// small records, a check that stops the run with a message, and the scratch
// root that a target works in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace davrilon::fuzz {

// The fuzz input as a stream: every read takes from the front, and an input
// that has run out reads as zero bytes, so a target never needs to ask how
// much is left before it reads.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  bool empty() const { return at_ >= bytes_.size(); }
  std::size_t left() const { return empty() ? 0 : bytes_.size() - at_; }

  std::uint8_t Byte() { return empty() ? 0 : bytes_[at_++]; }

  // A number from `low` to `high` (inclusive) out of one byte.
  int Choose(int low, int high) { return low + Byte() % (high - low + 1); }

  // Up to `count` bytes, fewer when the input runs out.
  std::string Bytes(std::size_t count) {
    const std::size_t n = count < left() ? count : left();
    std::string out(reinterpret_cast<const char*>(bytes_.data() + at_), n);
    at_ += n;
    return out;
  }
  // Exactly `count` bytes, padded with `filler` when the input runs out.
  std::string Padded(std::size_t count, char filler = 0) {
    std::string out = Bytes(count);
    out.resize(count, filler);
    return out;
  }
  // A length byte, then that many bytes.
  std::string Counted() { return Bytes(Byte()); }

  // Everything that is left.
  std::string Rest() { return Bytes(left()); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// A broken property: says which, and aborts so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void Check(bool holds, std::string_view what) {
  if (!holds)
    Fail(what);
}

// Whether DAVRILON_FUZZ_TRACE is set: a target then tells on standard error
// what it does, to follow one input by hand.
bool Tracing();
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The directory a target may write in: DAVRILON_FUZZ_SCRATCH (scripts/fuzz.sh
// makes one per run and removes it), else a directory of this process's own in
// /dev/shm (memory: fast) or the system's temporary directory. Made once.
std::filesystem::path ScratchRoot(std::string_view target);

}  // namespace davrilon::fuzz
