#!/usr/bin/env bash
# The gate side by side with the TCP relays a user might run instead, on this machine, driven by
# one load tool (gateclient; --raw for the plain relays) with the same connections, sizes and
# windows:
#
#   gate     gateclient -> vevidor -> routesim (echo) -> vevidor -> gateclient
#   nginx-N  gateclient --raw -> nginx stream (proxy_pass, N workers) -> echoserver
#   haproxy-N gateclient --raw -> HAProxy (mode tcp, N threads) -> echoserver
#
# Parts (PARTS, default all of them):
#   window   CONNECTIONS x WINDOW in flight, SIZES bytes (64, 512, 4096), "labMinSendInterval" 0:
#            packets/s, round trips, each process's CPU and the relay's µs of CPU per packet;
#            medians of ROUNDS rounds; gate/peer ratios of both
#   latency  one connection, one packet in flight, interval 0: round-trip percentiles
#   rate     the gate alone at RATE packets/s in all over 100, 1,000, 10,000 and 19,000
#            connections, interval 20: connect phase, gate CPU, round-trip percentiles and memory
#            per connection (19,000 needs an open-file hard limit of about 20,000)
#   idle     the gate alone, route link up, no client, capacity 12,000: CPU and memory
#
# Every relay runs from a throwaway configuration in a temporary folder (never as a system
# service) and is stopped at the end. nginx and HAProxy come from Debian (nginx-light or nginx,
# libnginx-mod-stream, haproxy); a missing one is installed when running as root, else skipped.
#
# GATE_SETTINGS adds lines to the gate's Config.ini, e.g. GATE_SETTINGS='edtNetIoThreads=1\n'.
# The gate's "edtMaxClientPackLen" is raised to the largest of SIZES.
#
# The gate runs with its default "chkBatchScheduling" (its threads under the kernel's batch
# policy); BATCH=0 turns that off. PEER_POLICY=batch runs the plain relays and both echo
# backends under the same policy (chrt -b 0), to see what the policy alone gives them.
#
#   bash scripts/bench_peers.sh                       # Release build in build-bench, everything
#   BIN=build/bin ROUNDS=1 DURATION=3 PARTS="window" bash scripts/bench_peers.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

rounds=${ROUNDS:-3}
duration=${DURATION:-5}
connections=${CONNECTIONS:-1000}
window=${WINDOW:-8}
sizes=${SIZES:-"64 512 4096"}
rate=${RATE:-5000}
rate_connections=${RATE_CONNECTIONS:-"100 1000 10000 19000"}
idle_seconds=${IDLE_SECONDS:-20}
parts=${PARTS:-"window latency rate idle"}
peers=${PEERS:-"gate nginx-1 nginx-2 haproxy-1 haproxy-2"}
base_port=${BASE_PORT:-19900}
batch=${BATCH:-1}
gate_settings=${GATE_SETTINGS:-}
# The gate kicks a client packet longer than "edtMaxClientPackLen" (1024 by default): the
# benchmark's gate takes the largest size it sends.
max_packet=1024
for size in $sizes; do ((size > max_packet)) && max_packet=$size; done
policy=()
[[ ${PEER_POLICY:-} == batch ]] && policy=(chrt -b 0)

if [[ -z ${BIN:-} ]]; then
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build-bench -j "$(nproc)" --target vevidor routesim gateclient echoserver \
        REVedArivuzi daRizorOrozez Did4Ad KvConfig LaunchServerDLL >/dev/null
    BIN=$root/build-bench/bin
fi
bin=$(cd "$BIN" && pwd)
for tool in vevidor routesim gateclient echoserver; do
    [[ -x $bin/$tool ]] || { echo "bench_peers: $bin/$tool is missing (build first)" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# The peers from Debian, installed on demand (root only).
have_nginx_stream() {
    command -v nginx >/dev/null && [[ -f /usr/lib/nginx/modules/ngx_stream_module.so ]]
}
if [[ $(id -u) -eq 0 ]]; then
    if ! have_nginx_stream || ! command -v haproxy >/dev/null; then
        echo "bench_peers: installing nginx-light, libnginx-mod-stream and haproxy"
        apt-get update -qq || true
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            nginx-light libnginx-mod-stream haproxy >/dev/null || true
    fi
fi
wanted=()
for p in $peers; do
    case $p in
        nginx-*) have_nginx_stream || { echo "bench_peers: no nginx stream module, $p skipped"; continue; } ;;
        haproxy-*) command -v haproxy >/dev/null || { echo "bench_peers: no haproxy, $p skipped"; continue; } ;;
    esac
    wanted+=("$p")
done

work=$(mktemp -d /tmp/vevidor-peers.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# CPU ticks (user + system) of a process and its children processes (nginx's workers).
cpu_ticks() {
    local total=0 pid
    for pid in "$@" $(pgrep -P "$1" 2>/dev/null || true); do
        [[ -r /proc/$pid/stat ]] || continue
        total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
    done
    echo "$total"
}
# CPU nanoseconds of all threads of a process, from the scheduler's own accounting: exact for the
# short, timer-driven wakes of an idle process, which tick sampling (above) tends to over-charge.
cpu_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ total += $1 } END { printf "%d", total }'
}
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }
wait_text() {  # file, text, seconds
    for _ in $(seq $(($3 * 10))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "bench_peers: no '$2' in $1" >&2
    cat "$1" >&2
    return 1
}
wait_port() {  # port, seconds
    for _ in $(seq $(($2 * 10))); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "bench_peers: nothing listens on $1" >&2
    return 1
}
stop_pid() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    local kept=()
    for p in "${pids[@]}"; do [[ $p == "$1" ]] || kept+=("$p"); done
    pids=("${kept[@]}")
}

echo_port=$base_port
route_port=$((base_port + 1))
"${policy[@]}" "$bin/echoserver" --port "$echo_port" --threads 2 > "$work/echo.out" 2>&1 &
echo_pid=$!
pids+=("$echo_pid")
wait_text "$work/echo.out" listening 5

# Starts one relay; sets relay_pid, backend_pid, relay_port and client_mode.
start_relay() {  # name, interval, capacity
    local name=$1 interval=$2 capacity=$3 dir=$work/$1-$2
    mkdir -p "$dir"
    relay_port=$((base_port + 10))
    case $name in
        gate)
            export VEVIDOR_RUNTIME_DIR=$dir/run
            mkdir -p "$dir/Config" "$dir/run"
            "${policy[@]}" "$bin/routesim" --port "$route_port" --quiet > "$dir/routesim.out" 2>&1 &
            backend_pid=$!
            pids+=("$backend_pid")
            wait_text "$dir/routesim.out" listening 5
            printf '[KestServer]\nedt_SrvIp=127.0.0.1\nedtMutexSign=bench-peers-%s-%s\n' "$$" \
                "$interval" > "$dir/KestZadoVezivi.ini"
            printf '[KestServer]\nedt_SrvPort=%s\nedt_Port=%s\nlabMinSendInterval=%s\ncbb_ThreadNum=%s\nedtHackAttackValue=0\nedtRefuseConnectBySendQueue=0\nedtRefuseConnectByRecvQueue=0\nchkBatchScheduling=%s\nedtMaxClientPackLen=%s\n%b' \
                "$route_port" "$relay_port" "$interval" "$capacity" "$batch" "$max_packet" "$gate_settings" \
                > "$dir/Config/Config.ini"
            (cd "$dir" && exec "$bin/vevidor" autostart bench peers > gate.out 2>&1) &
            relay_pid=$!
            pids+=("$relay_pid")
            wait_text "$dir/routesim.out" "link up" 10
            wait_port "$relay_port" 5
            client_mode=()
            ;;
        nginx-*)
            cat > "$dir/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes ${name#nginx-};
worker_rlimit_nofile 16000;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 8000; }
stream {
    server {
        listen 127.0.0.1:$relay_port;
        proxy_pass 127.0.0.1:$echo_port;
    }
}
EOF
            "${policy[@]}" nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" > "$dir/out" 2>&1 &
            relay_pid=$!
            pids+=("$relay_pid")
            backend_pid=$echo_pid
            wait_port "$relay_port" 5
            client_mode=(--raw)
            ;;
        haproxy-*)
            cat > "$dir/haproxy.cfg" <<EOF
global
    nbthread ${name#haproxy-}
    maxconn 4000
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend relay
    bind 127.0.0.1:$relay_port
    default_backend echo
backend echo
    server echo 127.0.0.1:$echo_port
EOF
            "${policy[@]}" haproxy -db -f "$dir/haproxy.cfg" > "$dir/out" 2>&1 &
            relay_pid=$!
            pids+=("$relay_pid")
            backend_pid=$echo_pid
            wait_port "$relay_port" 5
            client_mode=(--raw)
            ;;
    esac
    sleep 0.5
}
stop_relay() {
    stop_pid "$relay_pid"
    [[ $backend_pid != "$echo_pid" ]] && stop_pid "$backend_pid"
    sleep 0.5
}

# One result line, as the runs go.
show_row='
import json, sys
r = json.loads(sys.stdin.read())
print("  %-8s %-10s size %-4d conns %-6d pk/s %10.0f  p50 %7.3f  p99 %7.3f ms  relay cpu %5.1f%% "
      "(%.2f us/pk)  backend cpu %5.1f%%  load cpu %5.1f%%  errors %d" % (r["part"], r["name"],
      r["size"], r["connections"], r["pps"], r["p50"], r["p99"], r["relay_cpu"], r["cpu_us"],
      r["backend_cpu"], r["load_cpu"], r["errors"]))'

# One load run against the started relay; appends a JSON record to $results.
results=$work/results.jsonl
load() {  # part, name, size, connections, window, rate, sources
    local part=$1 name=$2 size=$3 conns=$4 win=$5 r=$6 sources=$7
    local hz c0 b0 t0 c1 b1 t1 out
    hz=$(getconf CLK_TCK)
    c0=$(cpu_ticks "$relay_pid")
    b0=$(cpu_ticks "$backend_pid")
    t0=$(date +%s.%N)
    # The load tool's own CPU is reported too: it shares the machine with the relay.
    out=$(python3 -c '
import json, resource, subprocess, sys, time
t0 = time.monotonic()
p = subprocess.run(sys.argv[1:], capture_output=True, text=True)
wall = time.monotonic() - t0
u = resource.getrusage(resource.RUSAGE_CHILDREN)
try:
    j = json.loads(p.stdout.strip().splitlines()[-1])
except (ValueError, IndexError):
    j = {}
j["load_cpu"] = (u.ru_utime + u.ru_stime) / wall * 100
print(json.dumps(j))' "$bin/gateclient" "${client_mode[@]}" --port "$relay_port" --connections "$conns" \
        --size "$size" --window "$win" --rate "$r" --duration "$duration" --sources "$sources" \
        --connect-spread-ms $((conns >= 5000 ? conns * 3 / 5 : 500)) --connect-timeout-ms 10000 \
        --login-timeout-ms 15000 --watch-pid "$relay_pid" --json-only) || true
    t1=$(date +%s.%N)
    c1=$(cpu_ticks "$relay_pid")
    b1=$(cpu_ticks "$backend_pid")
    python3 - "$part" "$name" "$size" "$conns" "$win" "$r" "$c0" "$c1" "$b0" "$b1" "$t0" "$t1" \
        "$hz" "$(rss_kb "$relay_pid")" "$out" >> "$results" <<'PY'
import json, sys
part, name, size, conns, win, r, c0, c1, b0, b1, t0, t1, hz, rss, out = sys.argv[1:]
wall = float(t1) - float(t0)
rec = {"part": part, "name": name, "size": int(size), "connections": int(conns),
       "window": int(win), "rate": float(r),
       "relay_cpu": (int(c1) - int(c0)) / int(hz) / wall * 100,
       "backend_cpu": (int(b1) - int(b0)) / int(hz) / wall * 100,
       "relay_rss_mb": int(rss) / 1024}
try:
    j = json.loads(out)
    rec.update(load_cpu=j["load_cpu"], steady_cpu=j.get("watched_cpu", -1),
               connect_phase_s=j.get("connect_phase_s", 0))
    rec.update(pps=j["recv_pps"], p50=j["rtt_ms"]["p50"], p90=j["rtt_ms"]["p90"],
               p99=j["rtt_ms"]["p99"], errors=j["errors"] + j["failed"],
               lost=j["lost"], reorder=j["reorder"], connected=j["connected"])
except (ValueError, KeyError):
    rec.update(pps=0, p50=0, p90=0, p99=0, errors=-1, lost=0, reorder=0, connected=0, load_cpu=0,
               steady_cpu=-1, connect_phase_s=0)
# µs of the relay's CPU per packet relayed (a round trip: in and back out), over the load run.
rec["cpu_us"] = rec["relay_cpu"] / 100 / rec["pps"] * 1e6 if rec["pps"] > 0 else 0
print(json.dumps(rec))
PY
    tail -n 1 "$results" | python3 -c "$show_row"
}

echo "bench_peers: $(nproc) cores, load: $(cut -d' ' -f1-3 /proc/loadavg), rounds $rounds, ${duration} s each, gate chkBatchScheduling=$batch, peers ${PEER_POLICY:-normal policy}"
for part in $parts; do
    case $part in
        window)
            for round in $(seq "$rounds"); do
                for name in "${wanted[@]}"; do
                    start_relay "$name" 0 $((connections + 100))
                    for size in $sizes; do
                        load window "$name" "$size" "$connections" "$window" 0 50
                    done
                    stop_relay
                done
            done
            ;;
        latency)
            for name in "${wanted[@]}"; do
                start_relay "$name" 0 200
                for round in $(seq "$rounds"); do load latency "$name" 64 1 1 0 0; done
                stop_relay
            done
            ;;
        rate)
            for conns in $rate_connections; do
                start_relay gate 20 $((conns + 100))
                for round in $(seq "$rounds"); do
                    load rate gate 64 "$conns" 0 "$rate" $(((conns + 199) / 200 > 50 ? (conns + 199) / 200 : 50))
                done
                stop_relay
            done
            ;;
        idle)
            start_relay gate 20 12000
            sleep 2
            hz=$(getconf CLK_TCK)
            for round in $(seq "$rounds"); do
                c0=$(cpu_ticks "$relay_pid")
                n0=$(cpu_ns "$relay_pid")
                t0=$(date +%s.%N)
                sleep "$idle_seconds"
                c1=$(cpu_ticks "$relay_pid")
                n1=$(cpu_ns "$relay_pid")
                t1=$(date +%s.%N)
                python3 -c "import json; print(json.dumps({'part': 'idle', 'name': 'gate', \
'relay_cpu': ($n1 - $n0) / 1e9 / ($t1 - $t0) * 100, \
'relay_cpu_ticks': ($c1 - $c0) / $hz / ($t1 - $t0) * 100, 'relay_rss_mb': $(rss_kb "$relay_pid") / 1024}))" \
                    >> "$results"
                tail -n 1 "$results"
            done
            stop_relay
            ;;
    esac
done

echo
echo "== medians of $rounds rounds =="
python3 - "$results" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
def med(rs, key):
    return statistics.median(r[key] for r in rs) if rs else float("nan")
groups = {}
for r in rows:
    groups.setdefault((r["part"], r["name"], r.get("size"), r.get("connections")), []).append(r)
print(f"{'part':<8} {'relay':<10} {'size':>5} {'conns':>6} {'pk/s':>10} {'p50 ms':>8} {'p90 ms':>8} "
      f"{'p99 ms':>8} {'relay cpu':>9} {'us/pk':>7} {'echo cpu':>9} {'load cpu':>9} {'rss MB':>7} "
      f"{'errors':>6}")
for (part, name, size, conns), rs in groups.items():
    if part == "idle":
        print(f"{part:<8} {name:<10} {'':>5} {'':>6} {'':>10} {'':>8} {'':>8} {'':>8} "
              f"{med(rs, 'relay_cpu'):8.2f}% {'':>9} {'':>9} {med(rs, 'relay_rss_mb'):7.1f}"
              f"   (tick-sampled: {med(rs, 'relay_cpu_ticks'):.2f}%)")
        continue
    errors = sum(r["errors"] for r in rs)
    print(f"{part:<8} {name:<10} {size:>5} {conns:>6} {med(rs, 'pps'):>10.0f} {med(rs, 'p50'):8.3f} "
          f"{med(rs, 'p90'):8.3f} {med(rs, 'p99'):8.3f} {med(rs, 'relay_cpu'):8.1f}% "
          f"{med(rs, 'cpu_us'):7.2f} {med(rs, 'backend_cpu'):8.1f}% {med(rs, 'load_cpu'):8.1f}% "
          f"{med(rs, 'relay_rss_mb'):7.1f} {errors:>6}")
print()
print("per round (window part): packets/s and relay µs of CPU per packet")
for size in sorted({r["size"] for r in rows if r["part"] == "window"}):
    for name in sorted({r["name"] for r in rows if r["part"] == "window"}):
        rs = [r for r in rows if r["part"] == "window" and r["name"] == name and r["size"] == size]
        print(f"  {size:>4} B {name:<10} " + "  ".join(f"{r['pps']:9.0f} {r['cpu_us']:6.2f}" for r in rs))
print()
print("gate / peer (window part, medians): packets/s, and µs of relay CPU per packet (lower is better)")
for size in sorted({r["size"] for r in rows if r["part"] == "window"}):
    gate = [r for r in rows if r["part"] == "window" and r["name"] == "gate" and r["size"] == size]
    if not gate:
        continue
    g, gc = med(gate, "pps"), med(gate, "cpu_us")
    ratios, cpu = [], []
    for name in sorted({r["name"] for r in rows if r["part"] == "window"} - {"gate"}):
        peer = [r for r in rows if r["part"] == "window" and r["name"] == name and r["size"] == size]
        p, pc = med(peer, "pps"), med(peer, "cpu_us")
        ratios.append(f"{name} {g / p:.2f}x" if p else f"{name} n/a")
        cpu.append(f"{name} {gc / pc:.2f}x" if pc else f"{name} n/a")
    print(f"  {size:>4} B: packets/s " + ", ".join(ratios))
    print(f"          cpu/packet " + ", ".join(cpu))
    best = [r for r in rows if r["part"] == "window" and r["size"] == size and r["name"].endswith("-2")]
    if best:
        names = {r["name"] for r in best}
        bp = max(med([r for r in best if r["name"] == n], "pps") for n in names)
        bc = min(med([r for r in best if r["name"] == n], "cpu_us") for n in names)
        print(f"          against the better 2-worker peer: packets/s {g / bp:.2f}x, cpu/packet {gc / bc:.2f}x")
rate = [r for r in rows if r["part"] == "rate"]
if rate:
    conns = sorted({r["connections"] for r in rate})
    rss = {c: med([r for r in rate if r["connections"] == c], "relay_rss_mb") for c in conns}
    for c in conns:
        rs = [r for r in rate if r["connections"] == c]
        lost = sum(r["lost"] for r in rs)
        per = (rss[c] - rss[conns[0]]) * 1024 / (c - conns[0]) if c > conns[0] else float("nan")
        print(f"rate {c:>6} conns: connect phase {med(rs, 'connect_phase_s'):6.2f} s, p99 "
              f"{med(rs, 'p99'):.3f} ms, lost {lost}, connected {min(r['connected'] for r in rs)}, "
              f"memory {rss[c]:.1f} MB ({per:.2f} KB a connection over {conns[0]})")
    by = {c: med([r for r in rate if r["connections"] == c], "steady_cpu") for c in {r["connections"] for r in rate}}
    print("gate CPU while sending (connects and log-ins left out), same rate: " +
          ", ".join(f"{c} conns {by[c]:.1f}%" for c in sorted(by)))
    lo, hi = min(by), max(by)
    if by[lo] > 0:
        print(f"gate CPU at {hi} vs {lo} connections, same rate: {by[hi] / by[lo]:.2f}x")
PY
echo "(relay cpu: share of one core over the load run, connects included; the rate comparison"
echo " takes the gate's CPU over the sending period only (gateclient --watch-pid); echo cpu: the backend"
echo " — routesim for the gate, echoserver for the others; load cpu: gateclient, which enciphers"
echo " and frames for the gate but not for the plain relays; errors: lost, reordered or failed)"
