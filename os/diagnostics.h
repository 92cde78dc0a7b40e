// Diagnostics for the IT person, beside the event log: one English line on
// standard error (the journal, under a service manager) for each failure that
// ends the start-up or takes the port away, naming what was tried and why.
// The event log keeps its own texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace davrilon {

// Writes "davrilon: " and the line to standard error.
void WriteDiagnostic(std::string_view line);

// The platform's text for one of its error numbers ("connection refused").
std::string ErrorText(std::uint32_t error);

// The same for a failure as a call reported it: the system's own error as
// it is, one of the station's own (std::errc) as the system numbers it.
std::string ErrorText(const std::error_code& error);

}  // namespace davrilon
