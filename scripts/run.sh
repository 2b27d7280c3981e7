#!/usr/bin/env bash
# Builds the gate and runs the demo in a work folder (./run by default): the route server
# stand-in routesim, the status server stand-in statussim, the gate with autostart (installed in
# the work folder's bin/ with every module beside it, the status modules included), and a short
# gateclient run that shows packets flowing. It then prints the operator console's address (with
# its token) and keeps a few clients talking, so that the console's graphs move; everything keeps
# running until Ctrl-C.
#   VEVIDOR_WORK_DIR=DIR   another work folder
#   DEMO_CLIENTS=N         connections of the demo client run (50)
#   DEMO_TALKERS=N         clients that keep talking while the demo runs (20; 0: none)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
bin="$root/build/bin"

work=${VEVIDOR_WORK_DIR:-$root/run}
mkdir -p "$work"
cd "$work"
# The gate as an operator installs it: the executable with every module and its two start-up
# tools beside it. The status
# modules take effect only there; without them the gate runs without a status link.
mkdir -p "$work/bin" "$work/Script" "$work/fetched"
cp -f "$bin/vevidor" "$bin/DumpRunEnvironmentInfo" "$bin/ResourceCheck" "$bin/ResourceManifest.txt" \
    "$bin"/*.so "$bin"/status/*.so "$work/bin/"
# The operator console's page, served by the gate from console/ beside it.
rm -rf "$work/bin/console" && cp -r "$bin/console" "$work/bin/console"
[ -f "$work/Script/ProcessServerStatus.py" ] ||
    cp "$root/tools/statussim/ProcessServerStatus.py" "$work/Script/"
export VEVIDOR_RUNTIME_DIR="$work/rundir"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

pids=()
stop_all() {
    trap - INT TERM EXIT
    echo
    echo "demo: stopping the gate, routesim and statussim"
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all INT TERM EXIT

"$bin/routesim" --port 19000 --stats-interval 10 >"$work/routesim.log" 2>&1 &
pids+=($!)
"$bin/statussim" --port 21888 --control-port 21889 --base-info-interval 60 \
    --out-dir "$work/fetched" >"$work/statussim.log" 2>&1 &
pids+=($!)
sleep 0.2
"$work/bin/vevidor" autostart demo demo >"$work/vevidor.out" 2>&1 &
gate_pid=$!
pids+=("$gate_pid")

echo "demo: waiting for the gate to link to routesim (127.0.0.1:19000)..."
for _ in $(seq 1 150); do
    if grep -q "^record 0" "$work/routesim.log" 2>/dev/null; then break; fi
    if ! kill -0 "$gate_pid" 2>/dev/null; then
        echo "demo: the gate ended; see $work/vevidor.out and $work/ServerLog/"
        exit 1
    fi
    sleep 0.1
done
grep -q "^record 0" "$work/routesim.log" || { echo "demo: no link after 15 s"; exit 1; }
grep "^record 37" "$work/routesim.log" || true
echo "demo: statussim saw the gate log in:"
grep "^login" "$work/statussim.log" || echo "demo: no status log-in (see $work/ServerLog/)"

echo "demo: ${DEMO_CLIENTS:-50} clients echo through the gate for 5 seconds"
# Half way, statussim asks the gate for its base information.
(sleep 2.5 && echo baseinfo >/dev/udp/127.0.0.1/21889) 2>/dev/null &
"$bin/gateclient" --port 19006 --connections "${DEMO_CLIENTS:-50}" --size 64 --window 8 \
    --duration 5 || true

echo
echo "demo: the base information statussim received (every line in $work/statussim.log):"
awk '/^baseinfo/ { print "      " $0 } /^figure/ { figures++; items[$2] = 1 } /^text/ { texts++ }
     END { n = 0; for (i in items) n++
           printf "      %d figures over %d items, %d texts\n", figures, n, texts }' \
    "$work/statussim.log" || true

# Clients that keep talking, so that the console's graphs and lists move.
talkers=${DEMO_TALKERS:-20}
if [ "$talkers" -gt 0 ]; then
    "$bin/gateclient" --port 19006 --connections "$talkers" --rate 20 --size 64 \
        --duration 86400 >"$work/gateclient.log" 2>&1 &
    pids+=($!)
fi

console_port=$(sed -n 's/^ConsolePort=\([0-9]*\).*/\1/p' "$work/Config/Config.ini" 2>/dev/null | head -1)
console_port=${console_port:-19080}
token_file=$(ls "$VEVIDOR_RUNTIME_DIR"/*.console-token 2>/dev/null | head -1 || true)
echo
if [ "$console_port" != 0 ] && [ -n "$token_file" ]; then
    echo "demo: the operator console (the token is new at every start):"
    echo "      http://127.0.0.1:$console_port/#token=$(cat "$token_file")"
    echo "      Look at: Graphs (clients online, packets per second each way, kicks and refusals,"
    echo "      the last 15 minutes), OnlineConnect (the $talkers talking clients; search, right-click"
    echo "      to kick or record a player), Watch (rates), and /metrics for Prometheus."
else
    echo "demo: the operator console is off (ConsolePort 0, or no token file in $VEVIDOR_RUNTIME_DIR)"
fi
echo
echo "demo: the gate (client port 19006), routesim and statussim keep running; logs:"
echo "      $work/ServerLog/, $work/routesim.log, $work/statussim.log. Try:"
echo "      $bin/gateclient --connections 10 --duration 3"
echo "      echo listlog >/dev/udp/127.0.0.1/21889     (also: baseinfo, geterrorlog NAME, drop)"
echo "      Ctrl-C stops them all."
wait "$gate_pid" || true
