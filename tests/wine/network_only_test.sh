#!/bin/bash
# The Windows station under wine in network-only mode: start, the companion
# runs for the exchange files, a second copy refused, koniec.pc.
source "$(dirname "$0")/lib.sh"

make_store '1\r\nx\r\n4\r\n0\r\n'
touch "$STORE/KONIEC.PC"  # stale: must not stop this run
start_station
check "guard file held" wait_until 60 test -f "$STORE/INFO/OBSLUGA.PC"
check "start-up mode ran" wait_until 30 grep -q -x 'zelpo.exe 1' "$STORE/COMPANION.TXT"
touch "$STORE/wysylka.pc" "$STORE/rano.pc" "$STORE/DETAL/START.PC"
check "offer update ran" wait_until 30 grep -q -x 'zelpo.exe 5' "$STORE/COMPANION.TXT"
check "morning mode ran" wait_until 30 grep -q -x 'zelpo.exe 2' "$STORE/COMPANION.TXT"
check "network launcher ran from the drive root" \
  wait_until 30 grep -q -x 'RUMAX.EXE /m /w ZELPO.EXE 2' "$STORE/COMPANION.TXT"
check "rano.pc deleted" wait_until 10 test ! -e "$STORE/rano.pc"
rm -f "$STORE/wysylka.pc" "$STORE/DETAL/START.PC"

# A second copy finds the guard file held: it cannot delete it.
(cd "$STORE" && timeout 60 wine "$STATION" < /dev/null > "$STORE/second.out" 2>&1)
check "second copy exits 0" test $? -eq 0
check "second copy shows why" grep -q -F 'Davrilon jest juz uruchomiony !!!' "$STORE/second.out"
check "log: refused" log_has "Davrilon jest juz uruchomiony"
check "first copy undisturbed" station_running
check "guard file stays while the first runs" test -f "$STORE/INFO/OBSLUGA.PC"

check "stops on koniec.pc" stop_station
check "koniec.pc deleted" test ! -e "$STORE/koniec.pc"
check "log: start" log_has "Transmisja siecia"
check "log: remote stop" log_has "Zdalne zakończenie"
check "log: closing" log_has "Port został zamknięty"
check "guard file stays, empty" test -f "$STORE/INFO/OBSLUGA.PC" -a ! -s "$STORE/INFO/OBSLUGA.PC"
check "log is Windows-1250 with CR LF" grep -q -a $'Port zosta\xb3 zamkni\xeaty\r$' "$STORE/davrilon.log"
crlf_only() { [ "$(wc -l < "$1")" -eq "$(grep -c -a $'\r$' "$1")" ]; }
check "every log line ends in CR LF" crlf_only "$STORE/davrilon.log"

# A guard file left behind does not block the next start.
rm -f "$STORE/COMPANION.TXT"
start_station
check "starts over a stale guard file" wait_until 60 grep -q -x 'zelpo.exe 1' "$STORE/COMPANION.TXT"
check "and stops again" stop_station

finish
