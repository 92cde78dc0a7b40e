#!/bin/bash
# The benchmarks: builds build-bench/ (the users' optimised build) and prints
# the figures of the progress relay (bench/relay_bench) and of the station on
# a line at its real speed beside lrzsz (bench/line_bench.py), whose table,
# chart and raw figures land in build-bench/results/.
#   scripts/bench.sh            the whole run, some 30 minutes
#   scripts/bench.sh --quick    64 KiB calls only, no disk-busy runs, some 5 minutes
#   scripts/bench.sh --idle-only  the idle station again, the last run's other figures kept
# Other arguments go to bench/line_bench.py (--baud N). Run it on a machine
# that is otherwise quiet: every figure is a time.
set -euo pipefail
cd "$(dirname "$0")/.."
EXTRA_PACKAGES="lrzsz strace" scripts/setup.sh
out=build-bench
cmake --preset bench > /dev/null
ninja -C "$out" davrilon davrilon-sim pace_relay relay_bench wait_baseline > /dev/null
echo "== progress relay"
"$out/relay_bench"
echo "== the station on the line"
python3 bench/line_bench.py --build "$PWD/$out" --out "$PWD/$out/results" "$@"
