#!/usr/bin/env bash
# Builds the program and runs it with the given options (default: set red and
# blue); "./run.sh hub" runs it without options, as the hub, until CTRL-C.
# With no lamp attached it uses two simulated lamps.
set -euo pipefail
cd "$(dirname "$0")"

# The program's own build: the groups of the one package list above its
# "# -- " line (the browser GUI's compiler among them).
. tools/ensure-packages.sh
ensure_packages $(sed -n '/^# -- /q;p' tools/packages.txt | grep -v '^#')

cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build/run --target pelux

# A lamp shows up as a hidraw device with the lamp's ids (programmed or blank).
if [ -z "${PELUX_SIMLAMPS:-}" ] &&
   ! grep -qsiE 'HID_ID=0003:000004D8:0000F33[AB]' /sys/class/hidraw/*/device/uevent; then
  echo "no lamp attached: using two simulated lamps"
  export PELUX_SIMLAMPS=2
fi
if [ "${1:-}" = hub ]; then
  shift
  [ $# -eq 0 ] || { echo "./run.sh hub takes no options" >&2; exit 2; }
elif [ $# -eq 0 ]; then
  set -- -setcolors=red,blue
fi
exec ./build/run/pelux "$@"
