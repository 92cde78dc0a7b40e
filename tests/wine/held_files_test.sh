#!/bin/bash
# Other programs of the store PC hold the store's files open with the C
# runtime's sharing for a whole call: the progress text, the previous price
# list and the previous request. The station still writes each of them (in
# place, where the name cannot take a new file), answers the centre, hands the
# request over and uploads.
source "$(dirname "$0")/lib.sh"
HOLDER=${DAVRILON_HOLDER:?the file holder program}

head -c 3000 /dev/urandom > "$CENTRE/CENNIK.ZIP"
export DEMO_STEP_SECONDS=0.2 DEMO_UPLOAD_SIZE=2500
call_done() { wait_until "$1" bash -c "! kill -0 $SIM_PID"; }

make_store '1\r\n\r\n1\r\n'
printf 'Z CENTRUM 100 %%' > "$STORE/INFO/ODCZYT.KAS"
printf "yesterday's price list" > "$STORE/CENNIK.ZIP"
printf 'OLD0101.ZIP\r\n' > "$STORE/DETAL/START.PC"
cp "$HOLDER" "$STORE/holder.exe"
(cd "$STORE" && exec wine holder.exe HOLDING STOP.HOLD 'INFO\ODCZYT.KAS' CENNIK.ZIP \
  'DETAL\START.PC' > "$STORE/holder.out" 2>&1) &
HOLDER_PID=$!
check "the files are held" wait_until 60 test -e "$STORE/HOLDING"

start_sim --ring-after 2 --carrier-delay 0 --hangup-wait 6 --exit-after-calls \
  --store-dir "$CENTRE" --send "$CENTRE/CENNIK.ZIP" --calls 1 \
  --request SPRZ0101.ZIP --params SPRZ0101.ZIP --upload-blocks 2
start_station
check "call done" call_done 120
check "every progress text was written" log_lacks "Nie stworzono pliku memo"
check "no write was refused" log_lacks "Błąd zapisu pliku"
check "the new price list arrived whole" cmp -s "$CENTRE/CENNIK.ZIP" "$STORE/CENNIK.ZIP"
check "START.PC holds this call's request" test "$(cat "$STORE/DETAL/START.PC")" = $'SPRZ0101.ZIP\r'
check "the launcher ran" grep -q -x 'RUMAX.EXE /M ZELPO.EXE 2' "$STORE/COMPANION.TXT"
check "upload arrived byte for byte" cmp -s "$STORE/SPRZ0101.ZIP" "$CENTRE/SPRZ0101.ZIP"
check "no partial file" bash -c "[ -z \"\$(find '$STORE' -name '*.part')\" ]"
check "station stops" stop_station
: > "$STORE/STOP.HOLD"
wait_until 30 bash -c "! kill -0 $HOLDER_PID"

finish
