#!/usr/bin/env bash
# Builds the program and runs it with the given options (default: set red and
# blue). With no lamp attached it uses two simulated lamps.
set -euo pipefail
cd "$(dirname "$0")"

. tools/ensure-packages.sh
ensure_packages cmake ninja-build g++ libx11-dev libxext-dev libxinerama-dev fonts-dejavu-core fonts-dejavu-extra

cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build/run --target pelux

# A lamp shows up as a hidraw device with the lamp's ids (programmed or blank).
if [ -z "${PELUX_SIMLAMPS:-}" ] &&
   ! grep -qsiE 'HID_ID=0003:000004D8:0000F33[AB]' /sys/class/hidraw/*/device/uevent; then
  echo "no lamp attached: using two simulated lamps"
  export PELUX_SIMLAMPS=2
fi
[ $# -gt 0 ] || set -- -setcolors=red,blue
exec ./build/run/pelux "$@"
