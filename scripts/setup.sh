#!/bin/bash
# Installs what building and testing the station needs, on Debian 12, when it
# is missing. Safe to run again: it installs nothing that is already there.
#   scripts/setup.sh          what the tests need (./test.sh)
#   scripts/setup.sh --demo   only what building the station and the simulator
#                             needs (./demo.sh): none of the tests' peers, such
#                             as ser2net, which Debian installs as a service
set -euo pipefail
build_packages=(g++ cmake ninja-build)
# The tests: GoogleTest, the interop tests' real peers (socat, ser2net,
# pyserial), the format check.
test_packages=(libgtest-dev libgmock-dev socat ser2net python3 python3-serial libc-bin clang-format)
# EXTRA_PACKAGES: more, for builds beyond the usual one (a blank-separated list).
if [ "${1:-}" = "--demo" ]; then
  packages=("${build_packages[@]}")
else
  packages=("${build_packages[@]}" "${test_packages[@]}" ${EXTRA_PACKAGES:-})
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
