#!/bin/bash
# A whole call from the Windows station under wine over an rfc2217:// port to
# the native simulator: download, request, the companions' progress, upload.
# Then the same call with the Linux station: both logs must be the same bytes,
# time stamps aside.
source "$(dirname "$0")/lib.sh"

head -c 3000 /dev/urandom > "$CENTRE/CENNIK.ZIP"
export DEMO_STEP_SECONDS=0.2 DEMO_UPLOAD_SIZE=2500
sim_call() {
  rm -f "$CENTRE"/SPRZ*
  start_sim --ring-after 2 --carrier-delay 0 --hangup-wait 6 --exit-after-calls \
    --store-dir "$CENTRE" --send "$CENTRE/CENNIK.ZIP" --calls 1 \
    --request SPRZ0101.ZIP --params SPRZ0101.ZIP --upload-blocks 2
}
call_done() { wait_until "$1" bash -c "! kill -0 $SIM_PID"; }
# The log without its time stamp lines ("Fri Dec 11 18:27:35 2026").
log_without_times() {
  grep -a -v -E '^[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}'$'\r''$' "$1"
}

make_store '1\r\n\r\n1\r\n'
sim_call
start_station
check "call done" call_done 120
check "download arrived" cmp -s "$CENTRE/CENNIK.ZIP" "$STORE/CENNIK.ZIP"
check "upload arrived byte for byte" cmp -s "$STORE/SPRZ0101.ZIP" "$CENTRE/SPRZ0101.ZIP"
check "progress codes relayed" report_has "call 1: codes 11 12 13 14 14"
check "launcher started with /M" grep -q -x 'RUMAX.EXE /M ZELPO.EXE 2' "$STORE/COMPANION.TXT"
check "the station hung up" report_has "call 1: end: the station hung up"
check "station stops" stop_station
log_without_times "$STORE/davrilon.log" > "$CENTRE/wine.log"

# The Linux station, the same call, its own stand-in companions.
make_store '1\r\n\r\n1\r\n'
cp "$SRC/demo/companions/zelpo.exe" "$STORE/zelpo.exe"
cp "$SRC/demo/companions/FONTY/RUMAX.EXE" "$STORE/FONTY/RUMAX.EXE"
sim_call
(cd "$STORE" && DAVRILON_ROOT="$STORE" exec "$NATIVE/davrilon" < /dev/null > "$STORE/console.out" 2>&1) &
PID=$!
check "linux call done" call_done 120
check "linux station stops" stop_station
log_without_times "$STORE/davrilon.log" > "$CENTRE/linux.log"
check "the logs are the same bytes, time stamps aside" cmp "$CENTRE/wine.log" "$CENTRE/linux.log"
cmp -s "$CENTRE/wine.log" "$CENTRE/linux.log" || diff <(cat -A "$CENTRE/linux.log") <(cat -A "$CENTRE/wine.log") >&2

finish
