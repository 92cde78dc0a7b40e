#!/bin/bash
# The Debian package's service under a real systemd: a Debian 12 tree made with
# debootstrap (from the mirror apt uses here, kept in SCRATCH/cache so that a
# second run starts at once), booted with systemd-nspawn --boot (systemd is the
# container's PID 1, the tree read-only under a throw-away overlay, the
# container with a network of its own: only its loopback), and in it:
#   1. dpkg -i of the package;
#   2. the line simulator started as a unit of its own, DAVRILON_COM1 pointed
#      at it in /etc/default/davrilon, systemctl start davrilon: the simulator's
#      call is answered, the price list lands in the store and the event log
#      holds the call's lines;
#   3. systemctl stop: SIGTERM, the closing steps in the event log;
#   4. started again and its main process killed with SIGKILL: Restart= brings
#      it back (a new main PID, active, the modem set up again);
#   5. a DAVRILON_COM1 that is no port in the environment file, a restart: the
#      journal (journalctl -u davrilon) holds the English diagnostic and the
#      service stays stopped.
# Every wait is bounded; the container is shut down (at worst killed) on exit
# and nothing is left outside SCRATCH. Needs root. Exit value 0 when every step
# passed, 1 when one failed, 77 when this machine cannot make or boot a systemd
# container (what refused is printed).
#   scripts/service_test.sh [--deb FILE] [SCRATCH]     (default build-service)
# Without --deb the package is built by scripts/package.sh in SCRATCH/package.
set -euo pipefail
cd "$(dirname "$0")/.."

deb=
while [ $# -gt 0 ]; do
  case $1 in
  --deb)
    deb=$(realpath "$2")
    shift 2
    ;;
  -*)
    echo "usage: scripts/service_test.sh [--deb FILE] [SCRATCH]" >&2
    exit 2
    ;;
  *) break ;;
  esac
done
scratch=$(realpath -m "${1:-build-service}")

SKIP=77
started=$EPOCHREALTIME
step_started=$started
# Seconds since $1 (an $EPOCHREALTIME), to a tenth.
elapsed() { awk -v since="$1" -v now="$EPOCHREALTIME" 'BEGIN { printf "%.1f", now - since }'; }
say() { echo "service: $*"; }
step_done() {
  say "$* ($(elapsed "$step_started") s)"
  step_started=$EPOCHREALTIME
}
fail() {
  echo "service: FAILED: $*" >&2
  exit 1
}
skip() {
  echo "service: SKIPPED: $*" >&2
  exit $SKIP
}

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap and systemd-nspawn); run it as root"

# --- tools --------------------------------------------------------------------
# debootstrap makes the tree, systemd-container has systemd-nspawn, procps
# finds the container's PID 1.
missing=()
for p in debootstrap systemd-container procps; do
  dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
fi

mkdir -p "$scratch/cache"
run=$scratch/run
rm -rf "$run"
mkdir -p "$run/share" "$run/out"

# --- the package ----------------------------------------------------------------
if [ -z "$deb" ]; then
  scripts/package.sh "$scratch/package" > "$run/package.log" 2>&1 ||
    fail "scripts/package.sh: $(tail -n 5 "$run/package.log")"
  debs=("$scratch"/package/davrilon_*.deb)
  deb=${debs[0]}
fi
[ -f "$deb" ] || fail "no package at $deb"
cp "$deb" "$run/share/davrilon.deb"
step_done "package $(basename "$deb")"

# --- the Debian 12 tree ------------------------------------------------------
# The mirror is the one apt uses here for bookworm (deb822 .sources or
# one-line .list files), and apt's HTTP proxy, if it has one, is debootstrap's.
apt_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""; suites = ""; enabled = "yes"
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^#/) continue
          split($i, kv, ":[ \t]*")
          key = tolower(kv[1]); value = substr($i, length(kv[1]) + 2)
          sub(/^[ \t]+/, "", value)
          if (key == "types") types = value
          else if (key == "uris") uris = value
          else if (key == "suites") suites = value
          else if (key == "enabled") enabled = tolower(value)
        }
        if (enabled != "no" && (" " types " ") ~ / deb / && (" " suites " ") ~ / bookworm /) {
          split(uris, u, /[ \t]+/); print u[1]; exit
        }
      }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == "bookworm") { print $i; exit }
      }' "$f"
  done
}
mirror=$(apt_mirror | head -n 1)
if [ -z "$mirror" ]; then
  mirror=http://deb.debian.org/debian
  say "apt has no bookworm source here; the tree comes from $mirror"
fi
proxy=
eval "$(apt-config shell proxy Acquire::http::Proxy)"
include=systemd,systemd-sysv,dbus,adduser
tree=$scratch/cache/bookworm
stamp="bookworm $(dpkg --print-architecture) minbase $include"
if [ ! -d "$tree" ] || [ "$(cat "$scratch/cache/bookworm.stamp" 2> /dev/null)" != "$stamp" ]; then
  rm -rf "$tree" "$tree.new" "$scratch/cache/bookworm.stamp"
  say "debootstrap bookworm from $mirror${proxy:+ (proxy $proxy)}"
  # In a mount namespace of its own: the proc and sys mounts it makes in the
  # tree go with it, whatever becomes of it.
  if ! http_proxy=$proxy timeout 900 unshare --mount --propagation private \
    debootstrap --variant=minbase --include="$include" bookworm "$tree.new" "$mirror" \
    > "$scratch/cache/debootstrap.log" 2>&1; then
    why=$(grep -E '^(E|W):' "$scratch/cache/debootstrap.log" | tail -n 3)
    [ -n "$why" ] || why=$(tail -n 3 "$scratch/cache/debootstrap.log")
    rm -rf "$tree.new"
    if grep -qiE 'operation not permitted|permission denied|cannot (mount|mknod)' <<< "$why"; then
      skip "this machine cannot make the tree: debootstrap: $why"
    fi
    fail "debootstrap (log: $scratch/cache/debootstrap.log): $why"
  fi
  mv "$tree.new" "$tree"
  echo "$stamp" > "$scratch/cache/bookworm.stamp"
  step_done "tree made in $tree ($(du -sh "$tree" | cut -f1))"
else
  step_done "tree from the cache: $tree"
fi

# --- the container -----------------------------------------------------------------
# nspawn runs the container in the cgroup it is started in (--keep-unit) and
# registers it nowhere (--register=no), so it needs no bus and no
# systemd-machined: on a host that runs systemd, that cgroup is a transient
# scope delegated to it (systemd-run --scope); elsewhere (a plain VM or a
# container, as here), a cgroup of this run's own in every hierarchy systemd
# uses, removed afterwards. Either way nspawn gets a /run of its own in a
# mount namespace of its own, so that its runtime files go with it.
machine=davrilon-test
host_systemd=0
[ -d /run/systemd/system ] && host_systemd=1
cgroups=()
if [ "$host_systemd" = 0 ]; then
  for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    case $(stat -f -c %T "$h" 2> /dev/null) in
    cgroup2fs) ;;
    cgroupfs) [ "$h" != /sys/fs/cgroup ] || continue ;;
    *) continue ;;
    esac
    mkdir -p "$h/$machine-$$"
    cgroups+=("$h/$machine-$$")
  done
  [ ${#cgroups[@]} -gt 0 ] || skip "no cgroup hierarchy that systemd uses is mounted under /sys/fs/cgroup"
fi

# A command in the container (all its namespaces, a clean environment), at
# most 60 s unless told otherwise with IN_TIMEOUT.
in_ct() {
  timeout "${IN_TIMEOUT:-60}" nsenter --target "$leader" --all -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
service_show() { in_ct systemctl show -p "$1" --value davrilon.service; }
# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
event_log() { iconv -f CP1250 -t UTF-8 "$ct$store/davrilon.log"; }
log_count() { event_log | grep -cF "$1" || true; }
# Whether the event log holds more than $2 lines with $1.
more_lines() { [ "$(log_count "$1")" -gt "$2" ]; }
journal() { in_ct journalctl -u davrilon.service --no-pager -o cat; }
save_evidence() {
  cp "$ct$store/davrilon.log" "$run/davrilon.log" 2> /dev/null || true
  in_ct journalctl -b --no-pager > "$run/journal.txt" 2>&1 || true
}

store=/var/lib/davrilon/store
ct=
nspawn_pid=
leader=
cleanup() {
  local rc=$?
  set +e
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2> /dev/null; then
    [ -z "$leader" ] || save_evidence
    # SIGTERM makes nspawn halt the container in order; at worst, after
    # 30 s, the container's PID 1 is killed, and the container with it.
    kill -TERM "$nspawn_pid"
    for _ in $(seq 300); do kill -0 "$nspawn_pid" 2> /dev/null || break; sleep 0.1; done
    if kill -0 "$nspawn_pid" 2> /dev/null; then
      echo "service: the container did not halt within 30 s: killed" >&2
      [ -n "$leader" ] && kill -KILL "$leader"
      kill -KILL "$nspawn_pid"
    fi
    wait "$nspawn_pid" 2> /dev/null
  fi
  local c
  for c in "${cgroups[@]}"; do
    for _ in $(seq 50); do
      find "$c" -depth -type d -exec rmdir {} + 2> /dev/null
      [ -d "$c" ] || break
      sleep 0.1
    done
    [ ! -d "$c" ] || echo "service: cgroup $c could not be removed" >&2
  done
  [ "$rc" -eq 0 ] || [ "$rc" -eq $SKIP ] || echo "service: what the run left: $run" >&2
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

nspawn_args=(--directory="$tree" --volatile=overlay --machine="$machine"
  --private-network --bind-ro="$run/share:/srv/share" --bind="$run/out:/srv/out" --boot)
scope=()
[ "$host_systemd" = 0 ] ||
  scope=(systemd-run --scope --quiet --collect --property=Delegate=yes --unit="$machine-$$")
# shellcheck disable=SC2016
"${scope[@]}" unshare --mount --propagation private bash -c '
  for c in "${@:2:$1}"; do echo $$ > "$c/cgroup.procs"; done
  mount -t tmpfs -o mode=0755 tmpfs /run
  shift $(($1 + 1))
  exec systemd-nspawn --keep-unit --register=no "$@"' bash ${#cgroups[@]} "${cgroups[@]}" "${nspawn_args[@]}" \
  > "$run/nspawn.out" 2>&1 &
nspawn_pid=$!

# The container's PID 1 is nspawn's child; the boot is over when
# systemctl is-system-running says so (at most 60 s).
for _ in $(seq 300); do
  kill -0 "$nspawn_pid" 2> /dev/null || break
  leader=$(ps -o pid= --ppid "$nspawn_pid" | head -n 1 | tr -d ' ' || true)
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2> /dev/null)" = systemd ] && break
  leader=
  sleep 0.2
done
# The container ended before it booted: what refused is in nspawn's output.
refused() {
  local rc
  wait "$nspawn_pid" && rc=0 || rc=$?
  nspawn_pid=
  leader=
  skip "this machine cannot boot a systemd container: the container's start (${scope[*]:+${scope[*]} }unshare, systemd-nspawn --boot) ended with $rc: $(grep -v '^Spawning\|^Press ^]' "$run/nspawn.out" | head -n 8)"
}
kill -0 "$nspawn_pid" 2> /dev/null || refused
[ -n "$leader" ] || fail "the container's systemd did not start within 60 s: $(cat "$run/nspawn.out")"
# The container's files, as the host sees them.
ct=/proc/$leader/root

# Until its manager listens, systemctl cannot even ask.
booted() {
  kill -0 "$nspawn_pid" 2> /dev/null || return 0
  state=$(IN_TIMEOUT=5 in_ct systemctl is-system-running 2> /dev/null) || true
  case $state in running | degraded) return 0 ;; *) return 1 ;; esac
}
state=
wait_for 600 booted || true
kill -0 "$nspawn_pid" 2> /dev/null || refused
case $state in
running) ;;
degraded) say "the container booted degraded: $(in_ct systemctl --failed --plain --no-legend | tr '\n' ' ')" ;;
*) fail "the container did not finish booting within 60 s (state '$state'): $(in_ct journalctl -b --no-pager -n 20 2>&1)" ;;
esac
[ "$(in_ct cat /proc/1/comm)" = systemd ] || fail "PID 1 in the container is not systemd"
step_done "container booted: systemd $(in_ct systemctl --version | head -n 1 | cut -d' ' -f2) as PID 1, state $state"

# --- 1. install ---------------------------------------------------------------
in_ct dpkg -i /srv/share/davrilon.deb > "$run/dpkg.log" 2>&1 || fail "dpkg -i: $(tail -n 5 "$run/dpkg.log")"
{ [ -f "$ct$store/MODEM.CFG" ] && [ "$(in_ct stat -c %U "$store")" = davrilon ]; } ||
  fail "the package did not set up $store for davrilon"
[ "$(in_ct systemctl is-enabled davrilon.service 2>&1)" = disabled ] ||
  fail "the service is enabled by installing it (the port must be set first)"
[ "$(service_show ActiveState)" = inactive ] || fail "the service was started by installing it"
step_done "1. dpkg -i: installed, user davrilon and $store/MODEM.CFG made, service disabled and inactive"

# --- 2. a call from the simulator --------------------------------------------------
head -c 5000 /dev/urandom > "$run/share/CENNIK.ZIP"
mkdir -p "$run/out/centre"
in_ct systemd-run --quiet --unit=davrilon-sim --property=RuntimeMaxSec=600 /usr/bin/davrilon-sim \
  --port-file /srv/out/sim.port --log /srv/out/sim.log --report /srv/out/sim.report --calls 1 \
  --send /srv/share/CENNIK.ZIP --store-dir /srv/out/centre
wait_for 100 test -s "$run/out/sim.port" || fail "the simulator did not start: $(in_ct systemctl status davrilon-sim)"
port=$(cat "$run/out/sim.port")
echo "DAVRILON_COM1=rfc2217://127.0.0.1:$port" >> "$ct/etc/default/davrilon"
in_ct systemctl start davrilon.service
[ "$(service_show ActiveState)" = active ] || fail "the service did not start: $(journal)"
first_pid=$(service_show MainPID)
# The call takes about 15 s: the modem set-up, two rings, the download, the
# modem set-up again.
wait_for 900 grep -q '^call 1: end:' "$run/out/sim.report" 2> /dev/null ||
  fail "no call ended within 90 s: $(cat "$run/out/sim.report" 2> /dev/null) $(event_log)"
grep -q '^call 1: end: the station hung up' "$run/out/sim.report" ||
  fail "the call did not end as it should: $(cat "$run/out/sim.report")"
cmp -s "$run/share/CENNIK.ZIP" "$ct$store/CENNIK.ZIP" || fail "CENNIK.ZIP did not reach the store whole"
for line in 'Modem został ustawiony' 'Wykryto sygnał MS_RING :' 'Koniec przesyłu'; do
  event_log | grep -qF "$line" || fail "the event log lacks \"$line\": $(event_log)"
done
[ "$(service_show ActiveState)" = active ] || fail "the service did not stay active through the call"
user=$(in_ct stat -c %U "/proc/$first_pid")
[ "$user" = davrilon ] || fail "the station runs as $user, not as davrilon"
step_done "2. started (main PID $first_pid, user $user); the simulator's call: $(grep '^call 1: end:' "$run/out/sim.report" | cut -d' ' -f3-); CENNIK.ZIP whole in the store; the call's lines in the event log"

# --- 3. stop: SIGTERM ---------------------------------------------------------------
in_ct systemctl stop davrilon.service
{ [ "$(service_show ActiveState)" = inactive ] && [ "$(service_show Result)" = success ]; } ||
  fail "after systemctl stop: $(service_show ActiveState), result $(service_show Result)"
for line in 'Program zakończony sygnałem 15' 'Port został zamknięty'; do
  event_log | grep -qF "$line" || fail "the event log lacks \"$line\" after the stop: $(event_log)"
done
step_done "3. systemctl stop: inactive, result success; the event log: \"Program zakończony sygnałem 15\", \"Port został zamknięty\""

# --- 4. killed with SIGKILL: Restart= brings it back ----------------------------------
set_ups=$(log_count 'Modem został ustawiony')
in_ct systemctl start davrilon.service
wait_for 100 more_lines 'Modem został ustawiony' "$set_ups" ||
  fail "the started station did not set the modem up within 10 s: $(event_log | tail -n 5)"
killed_pid=$(service_show MainPID)
restarts=$(service_show NRestarts)
set_ups=$(log_count 'Modem został ustawiony')
# From outside the service, as the OOM killer or an operator's kill -9 does
# it (the tree has no kill program: the shell's).
# shellcheck disable=SC2016
in_ct sh -c 'kill -KILL "$1"' sh "$killed_pid"
kill_at=$EPOCHREALTIME
# RestartSec=10s, then the start-up.
back() {
  local pid
  pid=$(service_show MainPID)
  [ "$(service_show ActiveState)" = active ] && [ "$pid" != 0 ] && [ "$pid" != "$killed_pid" ]
}
wait_for 300 back || fail "not back within 30 s of the SIGKILL: $(service_show ActiveState) $(journal | tail -n 5)"
back_after=$(elapsed "$kill_at")
new_pid=$(service_show MainPID)
[ "$(service_show NRestarts)" = $((restarts + 1)) ] || fail "NRestarts is $(service_show NRestarts)"
journal | grep -q 'Main process exited, code=killed, status=9/KILL' ||
  fail "the journal does not show the kill: $(journal | tail -n 5)"
wait_for 150 more_lines 'Modem został ustawiony' "$set_ups" ||
  fail "the restarted station did not set the modem up within 15 s: $(event_log | tail -n 5)"
step_done "4. SIGKILL to main PID $killed_pid: restarted after $back_after s as PID $new_pid (NRestarts $((restarts + 1))), active, the modem set up again"

# --- 5. a bad DAVRILON_COM1: the English diagnostic in the journal ---------------------
sed -i 's|^DAVRILON_COM1=.*|DAVRILON_COM1=ttyS0|' "$ct/etc/default/davrilon"
in_ct systemctl restart davrilon.service
# The station explains the port and ends (exit value 0): the service is then
# inactive and not restarted.
stopped() { [ "$(service_show ActiveState)" = inactive ]; }
wait_for 100 stopped || fail "the station with a bad port did not end within 10 s"
[ "$(service_show Result)" = success ] || fail "a bad port left the result $(service_show Result)"
diagnostic='COM1 = ttyS0: cannot open: DAVRILON_COM1 is neither a device path (/dev/...) nor rfc2217://HOST:PORT'
journal | grep -F "$diagnostic" > "$run/diagnostic" || fail "the journal lacks \"$diagnostic\": $(journal | tail -n 10)"
# Dead, not auto-restart: no restart is pending.
[ "$(service_show SubState)" = dead ] || fail "a restart is pending after the bad port: $(service_show SubState)"
step_done "5. DAVRILON_COM1=ttyS0, restart: inactive, dead (result success, no restart pending); journalctl -u davrilon: \"$(head -n 1 "$run/diagnostic")\""

say "every step passed in $(elapsed "$started") s (evidence in $run)"
