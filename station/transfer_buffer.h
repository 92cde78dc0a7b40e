// The transfer buffer, in which every block of an exchange is received or
// built.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace davrilon {

// One buffer for the life of the station, not one per call: what a call does
// not overwrite is still there in the next. The centre's programs rely on
// nothing in it, but a check that reads beyond what the last read brought (a
// block marked long inside a packet of short ones, the bytes past the cleared
// 2100) reads what earlier calls left there, and the log shows it; starting
// each call with a fresh buffer would log another sum and byte than the store's
// station always has.
inline constexpr std::size_t kTransferBufferSize = 2200;
using TransferBuffer = std::array<std::uint8_t, kTransferBufferSize>;

}  // namespace davrilon
