#!/usr/bin/env bash
# The fault-injection suite against the gate as real processes on loopback (plain build):
#   scripts/faults.sh            short form (seconds per probe; the test command runs it too,
#                                as the ctest case FaultSuite.Short of the plain build)
#   scripts/faults.sh --long     release form: 20 s floods, six waves of slow readers with
#                                30 s to give memory back, a five-minute soak at 10000 packets/s
#   scripts/faults.sh --only NAME   one probe: logflood garbage slowreaders connectflood route
#                                sigterm soak
# Each probe prints its figures (resident memory, CPU, log bytes per second, clients kept, time
# to recover) and fails on its bound; the exit code is 1 when any probe failed.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target fault_suite vevidor routesim gateclient
cd build/tests
VEVIDOR_BIN="$(pwd)/../bin/" exec ./fault_suite "$@"
