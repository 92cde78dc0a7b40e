#!/bin/bash
# The Windows station's own COM port under wine: a port that opens but is no
# serial port (COM5 led to /dev/null, whose line settings cannot be read) is
# logged as opened, then as the failed read of its state, and the station
# ends by itself.
source "$(dirname "$0")/lib.sh"

PORT_LINK="$WINEPREFIX/dosdevices/com5"
trap 'rm -f "$PORT_LINK"; cleanup' EXIT
make_store '5\r\n\r\n1\r\n'
unset DAVRILON_COM5
rm -f "$PORT_LINK"
ln -s /dev/null "$PORT_LINK"
start_station
check "the station ends by itself" wait_station_end 60
# "Port COM5 otwarty", then at once the failed read with the system's number.
opened_then_state_failed() {
  log_text | grep -A1 -x -F 'Port COM5 otwarty' | tail -n 1 | grep -q -E '^Błąd odczytu stanu portu [0-9]+$'
}
check "opened, then the state could not be read" opened_then_state_failed
never_refused() { ! log_has 'Błąd otwierania połączenia'; }
check "not logged as a port that could not be opened" never_refused
check "the reason on standard error" grep -q -F ': cannot read the line settings' "$STORE/console.out"

finish
