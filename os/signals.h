// Stop requests from outside the station: signals on POSIX (SIGTERM, SIGINT,
// SIGHUP), the console's control events on Windows (Ctrl+C and Ctrl+Break sent
// to the console, the window closed, the user logging off, the system shutting
// down). The keyboard's Ctrl+C is no stop request: it reaches the station as a
// key, like any other.
#pragma once

#include <chrono>

namespace davrilon {

// What StopSignalNumber() gives while no stop request has come.
constexpr int kNoStopRequest = 0;

// Installs the handlers. A stop request only records its number; the
// supervisor loop acts on it at its next pass, so nothing is left half-written.
void InstallStopSignalHandlers();

// The number of the first stop request received, or kNoStopRequest. The log
// shows it as "Program zakończony sygnałem N".
//  - POSIX: the signal's own number (SIGHUP 1, SIGINT 2, SIGTERM 15).
//  - Windows: the number of the signal that a POSIX station gets for the same
//    cause, so that both logs read alike: Ctrl+C 2 (SIGINT), Ctrl+Break 21
//    (SIGBREAK, as the Windows C runtime numbers it), the window closed 1
//    (SIGHUP, as for a closed terminal), log-off and shut-down 15 (SIGTERM, as
//    the system ends a session's processes). Never 0: CTRL_C_EVENT's own value.
int StopSignalNumber();

// How often a wait on something else than the station's own pauses (a
// network connection, another process) looks for a stop request: a POSIX
// signal cuts such a wait short by itself, a Windows console event does not.
std::chrono::milliseconds StopRequestLookInterval();

// The station has finished its closing steps (port, event log and guard file
// closed). On Windows the system ends the process as soon as the handler of
// the window's closing, a log-off or a shut-down returns; that handler holds
// the process until this is called, for a few seconds at most. Nothing to do
// on POSIX, where the process ends when the station returns.
void ClosingStepsDone();

}  // namespace davrilon
