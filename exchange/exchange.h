// The exchange with the centre over a connected line.
#pragma once

#include "serial_port/serial_port.h"
#include "station/station.h"

namespace davrilon {

// Downloads the centre's file, reads its request, hands it to the companion
// programs, relays their progress and uploads the prepared file. True when
// the exchange ran to its end, false when it was abandoned.
bool RunExchange(Station& station, SerialPort& port);

}  // namespace davrilon
