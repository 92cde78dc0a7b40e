#!/bin/bash
# Builds the station and runs every test: unit tests in virtual time, the
# interop tests against real peers, the end-to-end tests of the real binaries.
#   ./test.sh             normal build in build/
#   ./test.sh --sanitize  the same under AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/
#   ./test.sh --windows   the Windows programs (x86_64, i686), their tests under wine64
set -euo pipefail
cd "$(dirname "$0")"
if [ "${1:-}" = "--windows" ]; then
  exec scripts/windows.sh
fi
scripts/setup.sh
# The builds are CMakePresets.json's.
preset=default dir=build
if [ "${1:-}" = "--sanitize" ]; then
  preset=sanitize dir=build-asan
fi
cmake --preset "$preset" > /dev/null
ninja -C "$dir"
cd "$dir"
ctest --output-on-failure -j2
