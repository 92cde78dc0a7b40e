#!/bin/bash
# The Windows programs: builds the station for x86_64 and for i686 (the
# 32-bit program of the window title) with Debian's mingw-w64 cross compilers,
# checks that neither imports a function that Windows 7 SP1 lacks, runs each
# one's unit tests and end-to-end tests under wine (wine64 for x86_64, the
# 32-bit wine for i686, each in a prefix of its own) against the native
# simulator, and packs the release archive.
#   scripts/windows.sh            build both, check, test both, pack build-win/
#   scripts/windows.sh --no-test  build, check and pack only
set -euo pipefail
cd "$(dirname "$0")/.."
EXTRA_PACKAGES="${EXTRA_PACKAGES:-} g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 zip" \
  scripts/setup.sh
run_tests=yes
[ "${1:-}" = "--no-test" ] && run_tests=no

# The 32-bit wine (Debian's i386 multiarch package) for the i686 programs'
# tests: wine64 alone runs a 32-bit program as an experimental WOW64 one that
# exits 0 and does nothing.
install_wine32() {
  dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed" && return
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: wine32:i386"
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wine32:i386
}
[ $run_tests = no ] || install_wine32

# The native simulator, for the end-to-end tests.
cmake --preset default > /dev/null
ninja -C build davrilon davrilon-sim

# Both: the programs and their tests.
for arch in x86_64 i686; do
  cmake --preset "windows-$arch" > /dev/null
  ninja -C "build-win-$arch"
done

# The oldest Windows they run on, and nothing imported that it lacks; the
# list of what it has checked against mingw-w64's headers for it.
scripts/check_windows_imports.py --check-list
scripts/check_windows_imports.py build-win-x86_64/davrilon.exe build-win-i686/davrilon.exe

# The release archive: both programs, the README and a sample MODEM.CFG.
version=$(sed -n 's/^project(davrilon VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
pack=build-win/davrilon-$version-windows
rm -rf "$pack" && mkdir -p "$pack/x86_64" "$pack/i686"
cp build-win-i686/davrilon.exe "$pack/i686/davrilon.exe"
cp build-win-x86_64/davrilon.exe "$pack/x86_64/davrilon.exe"
# Windows' own line ends for the file an IT person opens on the store PC.
sed 's/$/\r/' README.md > "$pack/README.txt"
cp dist/store/MODEM.CFG "$pack/MODEM.CFG"
(cd build-win && rm -f "davrilon-$version-windows.zip" && zip -q -r "davrilon-$version-windows.zip" "davrilon-$version-windows")
echo "Release archive: build-win/davrilon-$version-windows.zip"

[ $run_tests = yes ] || exit 0

# Each architecture's tests in a wine prefix of its own (the i686 one a
# 32-bit prefix), a warm server for each run, and no COM port left on wine's
# default devices.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k 2>/dev/null || true' EXIT
test_arch() {
  local arch=$1 build="$PWD/build-win-$1"
  export WINEPREFIX="$build/wineprefix"
  if [ "$arch" = i686 ]; then export WINEARCH=win32; else export WINEARCH=win64; fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i > /dev/null 2>&1 || true
  fi
  # One warm server for the whole run: whatever wineboot left running goes
  # first (a second server for the same prefix refuses to start).
  wineserver -k 2> /dev/null || true
  wineserver -p
  # Scratch directories on the drive the programs lie on (Z:, the Linux
  # root), so that a file and its hard link are seen on one volume, as on a
  # store PC.
  mkdir -p "$build/tmp"
  for v in TEMP TMP; do
    wine reg add 'HKCU\Environment' /v $v /t REG_SZ /d "Z:$(echo "$build/tmp" | tr / '\\')" /f \
      > /dev/null 2>&1 || true
  done
  for n in 1 2 3 4; do
    wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "" /f > /dev/null 2>&1 || true
  done
  rm -f "$WINEPREFIX"/dosdevices/com*
  echo "== $arch: tests under wine ($WINEARCH prefix $WINEPREFIX)"
  local status=0
  ctest --test-dir "$build" --output-on-failure --no-tests=error || status=$?
  wineserver -k 2> /dev/null || true
  return $status
}
failed=""
for arch in x86_64 i686; do
  test_arch $arch || failed="$failed $arch"
done
if [ -n "$failed" ]; then
  echo "Windows tests failed:$failed" >&2
  exit 1
fi
