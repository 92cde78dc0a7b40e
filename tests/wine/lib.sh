# Shared helpers for the Windows station's end-to-end tests under wine: a
# scratch store on a drive of its own, the Windows stand-in companions, the
# native simulator, bounded waits. scripts/windows.sh sets up the wine prefix
# (WINEPREFIX) and keeps its server running.
set -u
STATION=$(realpath "${1:?path to davrilon.exe}")
SRC=${DAVRILON_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
NATIVE=${DAVRILON_NATIVE_BUILD_DIR:?a native build of this tree}
COMPANION=${DAVRILON_COMPANION:?the stand-in companion program}
SIM=$NATIVE/davrilon-sim
: "${WINEPREFIX:?a wine prefix of the tests own}"
export WINEDEBUG=-all
FAILURES=0
PASSES=0

STORE=$(mktemp -d /tmp/davrilon-wine-XXXXXX)
CENTRE=$STORE.centre
mkdir -p "$CENTRE"
# The store is the root of drive S:, so "\FONTY\RUMAX.EXE" is found there as
# on a store PC.
DRIVE="$WINEPREFIX/dosdevices/s:"
trap 'cleanup' EXIT
cleanup() {
  jobs -p | xargs -r kill 2>/dev/null
  wait 2>/dev/null
  rm -f "$DRIVE"
  rm -rf "$STORE" "$CENTRE"
}

make_store() {
  rm -rf "$STORE"/*
  mkdir -p "$STORE/INFO" "$STORE/DETAL" "$STORE/FONTY"
  printf "$1" > "$STORE/MODEM.CFG"
  cp "$COMPANION" "$STORE/zelpo.exe"
  cp "$COMPANION" "$STORE/FONTY/RUMAX.EXE"
  rm -f "$DRIVE"
  ln -s "$STORE" "$DRIVE"
}

log_text() { iconv -f CP1250 -t UTF-8 "$STORE/davrilon.log" | tr -d '\r'; }

wait_until() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  while ! "$@" 2>/dev/null; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

check() {
  local what=$1; shift
  if "$@"; then
    PASSES=$((PASSES + 1))
  else
    FAILURES=$((FAILURES + 1))
    echo "FAIL: $what" >&2
    [ -f "$STORE/davrilon.log" ] && { echo "--- log:" >&2; log_text >&2; }
    [ -f "$STORE/console.out" ] && { echo "--- console:" >&2; cat "$STORE/console.out" >&2; }
  fi
}

log_has() { log_text | grep -q -F -- "$1"; }
log_lacks() { ! log_has "$1"; }

finish() {
  echo "$PASSES passed, $FAILURES failed"
  [ $FAILURES -eq 0 ]
}

start_sim() {
  rm -f "$STORE/sim.port" "$STORE/sim.report" "$STORE/sim.log"
  "$SIM" --port-file "$STORE/sim.port" --report "$STORE/sim.report" --log "$STORE/sim.log" "$@" \
    2> /dev/null &
  SIM_PID=$!
  wait_until 10 test -s "$STORE/sim.port" || { echo "FAIL: simulator did not start" >&2; exit 1; }
  export DAVRILON_COM1="rfc2217://127.0.0.1:$(cat "$STORE/sim.port")"
}
report_has() { grep -q -F -x -- "$1" "$STORE/sim.report"; }

# The station on drive S:, its keyboard a pipe that gives no key. A wine
# process dies on SIGTERM without its handlers, so the tests stop it with
# koniec.pc.
start_station() {
  (cd "$STORE" && exec wine "$STATION" < /dev/null > "$STORE/console.out" 2>&1) &
  PID=$!
}
station_running() { [ -n "${PID:-}" ] && kill -0 "$PID" 2>/dev/null; }
wait_station_end() {
  wait_until "$1" bash -c "! kill -0 $PID" || return 1
  wait "$PID"
}
stop_station() {
  : > "$STORE/koniec.pc"
  wait_station_end 30
}
