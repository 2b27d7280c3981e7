#!/usr/bin/env bash
# The install layout and the .deb package, then the packaged service run the way systemd runs it.
#   1. `cmake --install` into a temporary prefix: the gate with its modules, console page and
#      tools in one folder, the unit and the examples.
#   2. `cpack -G DEB`: a package lintian finds no error in, holding the same files under /usr,
#      stripped and hardened, with the manifest of those stripped files.
#   3. The package unpacked into a throwaway root; its ExecStart run as the unit's user in a
#      working directory of its own, with NOTIFY_SOCKET on a datagram socket read here and
#      WATCHDOG_USEC set: READY=1, watchdog pings, a client served, the console page with the
#      token, and SIGTERM -> STOPPING=1 and exit 0. The unit's exposure is rated offline.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
bin="$build/bin"
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/notify.log "$work"/gate.err "$work"/log/*.log; do
        [ -f "$log" ] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
    done
    exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    until "$@"; do
        [ "$SECONDS" -ge "$end" ] && return 1
        sleep 0.2
    done
}

# --- 1. cmake --install ------------------------------------------------------------------------
cmake --install "$build" --prefix "$work/inst" >"$work/install.log"
for f in lib/vevidor/vevidor lib/vevidor/Did4Ad.so lib/vevidor/KvConfig.so \
         lib/vevidor/REVedArivuzi.so lib/vevidor/daRizorOrozez.so lib/vevidor/LaunchServerDLL.so \
         lib/vevidor/DumpRunEnvironmentInfo lib/vevidor/ResourceCheck \
         lib/vevidor/ResourceManifest.txt lib/vevidor/MarloCollector.so \
         lib/vevidor/console/index.html lib/vevidor/console/console.js \
         lib/vevidor/console/console.css sbin/vevidor \
         lib/vevidor/tools/routesim lib/vevidor/tools/gateclient lib/vevidor/tools/statussim \
         lib/systemd/system/vevidor.service share/vevidor/example/Config/Config.ini \
         share/vevidor/example/KestZadoVezivi.ini share/vevidor/example/haproxy.cfg \
         share/doc/vevidor/DEPLOY.md share/doc/vevidor/copyright \
         share/doc/vevidor/changelog.gz share/man/man8/vevidor.8.gz; do
    [ -e "$work/inst/$f" ] || fail "cmake --install lacks $f"
done
unit="$work/inst/lib/systemd/system/vevidor.service"
grep -qx "ExecStart=$work/inst/lib/vevidor/vevidor --log-dir $work/inst/var/log/vevidor autostart systemd vevidor" "$unit" \
    || fail "ExecStart does not name the installed gate: $(grep ExecStart= "$unit")"
grep -qx "WorkingDirectory=$work/inst/var/lib/vevidor" "$unit" || fail "WorkingDirectory"
# The installed gate finds its modules beside it, also when called through the link in sbin.
"$work/inst/lib/vevidor/vevidor" -CheckEurekaActive || fail "the installed gate does not run"
"$work/inst/sbin/vevidor" --version | grep -q '^vevidor [0-9]' || fail "--version through sbin"
if command -v systemd-analyze >/dev/null; then
    # The man page it names is not installed on this machine.
    systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify $unit"
else
    echo "systemd-analyze not available: unit not verified"
fi

# --- 2. the package ----------------------------------------------------------------------------
(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/package/vevidor_*_amd64.deb)
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/list"
for f in ./usr/lib/vevidor/vevidor ./usr/lib/vevidor/Did4Ad.so ./usr/lib/vevidor/KvConfig.so \
         ./usr/lib/vevidor/REVedArivuzi.so ./usr/lib/vevidor/daRizorOrozez.so \
         ./usr/lib/vevidor/LaunchServerDLL.so ./usr/lib/vevidor/tools/routesim \
         ./usr/lib/vevidor/DumpRunEnvironmentInfo ./usr/lib/vevidor/ResourceCheck \
         ./usr/lib/vevidor/ResourceManifest.txt ./usr/lib/vevidor/console/index.html \
         ./usr/lib/vevidor/console/console.js ./usr/lib/vevidor/console/console.css \
         ./usr/lib/vevidor/tools/gateclient ./usr/lib/systemd/system/vevidor.service \
         ./usr/share/vevidor/example/Config/Config.ini ./usr/share/vevidor/example/haproxy.cfg \
         ./usr/share/doc/vevidor/DEPLOY.md ./usr/share/doc/vevidor/copyright \
         ./usr/share/doc/vevidor/changelog.gz ./usr/share/man/man8/vevidor.8.gz \
         ./usr/sbin/vevidor; do
    grep -qx "$f" "$work/list" || fail "package lacks $f"
done
if command -v lintian >/dev/null; then
    # Errors fail the test; the warnings kept are explained in docs/DEPLOY.md.
    lintian --fail-on error --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 \
        || { cat "$work/lintian.log"; fail "lintian reports errors"; }
    echo "lintian: $(grep -c '^E:' "$work/lintian.log" || true) errors," \
        "$(grep -c '^W:' "$work/lintian.log" || true) warnings"
    sed -n 's/^W: /  warning: /p' "$work/lintian.log"
else
    echo "lintian not available: package not linted"
fi

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
gate_dir="$work/root/usr/lib/vevidor"
for f in "$gate_dir"/vevidor "$gate_dir"/*.so "$gate_dir"/ResourceCheck; do
    file -b "$f" | grep -q ', stripped' || fail "$f is not stripped: $(file -b "$f")"
done
if command -v hardening-check >/dev/null; then
    hardening-check --nocfprotection "$gate_dir/vevidor" >"$work/hardening.log" \
        || { cat "$work/hardening.log"; fail "hardening-check vevidor"; }
fi
readelf -d "$gate_dir/vevidor" | grep -q 'BIND_NOW\|FLAGS.*NOW' || fail "vevidor is not bound now"
readelf -d "$gate_dir/REVedArivuzi.so" | grep -q 'BIND_NOW\|FLAGS.*NOW' \
    || fail "modules are not bound now"
unit="$work/root/usr/lib/systemd/system/vevidor.service"
grep -q '^LimitNOFILE=1048576$' "$unit" || fail "LimitNOFILE not raised"
grep -q '^User=vevidor$' "$unit" || fail "the unit does not run as vevidor"
grep -qx 'ExecStart=/usr/lib/vevidor/vevidor --log-dir /var/log/vevidor autostart systemd vevidor' "$unit" \
    || fail "package ExecStart: $(grep ExecStart= "$unit")"
grep -qx 'WorkingDirectory=/var/lib/vevidor' "$unit" || fail "package WorkingDirectory"
grep -qx 'NotifyAccess=main' "$unit" || fail "NotifyAccess is not main"
grep -q 'edt_AcceptFile=/var/lib/vevidor/BlackList.ini' \
    "$work/root/usr/share/vevidor/example/Config/Config.ini" || fail "example accept file path"
grep -q 'useradd --system' "$work/control/postinst" || fail "postinst creates no user"
grep -q '/var/lib/vevidor/Config' "$work/control/postinst" || fail "postinst: working folder"
grep -q '/var/log/vevidor' "$work/control/postinst" || fail "postinst: log folder"
if grep -Eq 'systemctl (start|enable|restart)' "$work/control/postinst"; then
    fail "the package starts or enables the service"
fi
dpkg-deb -f "$deb" Depends | grep -q 'passwd' || fail "Depends lacks passwd (useradd)"
zcat "$work/root/usr/share/man/man8/vevidor.8.gz" | grep -q '^\.SH ENVIRONMENT' \
    || fail "the man page has no ENVIRONMENT section"
zcat "$work/root/usr/share/man/man8/vevidor.8.gz" | grep -q 'edt_Port' \
    || fail "the man page lists no settings"

if command -v systemd-analyze >/dev/null; then
    exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null \
        | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
    echo "unit exposure: $exposure"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' || fail "unit exposure $exposure above 2.5"
else
    echo "systemd-analyze not available: the unit's exposure is not rated"
fi

# --- 3. the packaged service, run as systemd runs it ---------------------------------------------
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
gate_port=$(free_port)
route_port=$(free_port)
control_port=$(free_port)
console_port=$(free_port)
# The unit's user (created as the package's postinst creates it, when missing).
user=vevidor
if ! getent passwd "$user" >/dev/null; then
    useradd --system --user-group --no-create-home --shell /usr/sbin/nologin "$user" 2>/dev/null \
        || user=nobody
fi
group=$(id -gn "$user")
chmod 0755 "$work"
# The unit's folders: StateDirectory (the working directory), LogsDirectory, RuntimeDirectory.
state="$work/state"
mkdir -p "$state/Config" "$work/log" "$work/run"
cp "$work/root/usr/share/vevidor/example/KestZadoVezivi.ini" "$state/"
cat >"$state/Config/Config.ini" <<EOF
[KestServer]
edt_Port=$gate_port
edt_SrvPort=$route_port
ConsoleBind=127.0.0.1
ConsolePort=$console_port
EOF
printf '[KestServer]\nedt_SrvIp=127.0.0.1\n' >"$state/KestZadoVezivi.ini"
chown -R "$user:$group" "$state" "$work/log" "$work/run"
chmod 0700 "$work/run"

# The service manager's side: a datagram socket whose messages are written one a line.
cat >"$work/notify.py" <<'EOF'
import os, socket, sys, time
path, out = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
os.chmod(path, 0o777)
s.settimeout(0.5)
end = time.time() + 85
with open(out, "a", buffering=1) as f:
    while time.time() < end:
        try:
            data = s.recv(4096)
        except socket.timeout:
            continue
        f.write(data.decode(errors="replace").replace("\n", " | ") + "\n")
EOF
: >"$work/notify.log"
python3 "$work/notify.py" "$work/notify.sock" "$work/notify.log" &
pids+=($!)
wait_for 5 test -S "$work/notify.sock" || fail "no notification socket"

"$bin/routesim" --port "$route_port" --control-port "$control_port" >"$work/route.log" 2>&1 &
pids+=($!)
wait_for 5 grep -q listening "$work/route.log" || fail "routesim did not listen"

exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
exec_start=${exec_start//\/usr\/lib\/vevidor/$gate_dir}
exec_start=${exec_start//\/var\/log\/vevidor/$work/log}
read -r -a command <<<"$exec_start"
# Starts the unit's command as systemd would; the gate's pid in $gate.
start_gate() {
    (cd "$state" && exec setpriv --reuid "$user" --regid "$group" --init-groups \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        NOTIFY_SOCKET="$work/notify.sock" WATCHDOG_USEC=2000000 \
        VEVIDOR_RUNTIME_DIR="$work/run" "${command[@]}" >>"$work/gate.out" 2>>"$work/gate.err") &
    gate=$!
    pids+=($gate)
}
# Waits for the gate to end (gone, or a zombie waiting for `wait`); its exit code in $rc.
end_of_gate() {
    wait_for 20 bash -c "! ps -o stat= -p $gate | grep -qv Z" || fail "the gate did not end after $1"
    rc=0
    wait "$gate" || rc=$?
}
started=$SECONDS
start_gate
wait_for 20 grep -q 'READY=1' "$work/notify.log" || fail "no READY=1 within 20 s"
echo "READY=1 after $((SECONDS - started)) s"
pings() { [ "$(grep -c 'WATCHDOG=1' "$work/notify.log")" -ge "$1" ]; }
wait_for 10 pings 2 || fail "no watchdog pings"

"$bin/gateclient" --port "$gate_port" --connections 2 --duration 1 --json-only >"$work/client.json" \
    || { cat "$work/client.json"; fail "the client was not served"; }
wait_for 5 grep -q 'STATUS=Serving' "$work/notify.log" || fail "no serving status"

token_file=$(ls "$work"/run/*.console-token 2>/dev/null | head -n 1)
[ -n "$token_file" ] || fail "no console token in the runtime folder"
# The page itself holds no secret; the gate's state needs the token (or a session made with it).
code=$(curl -s -o "$work/page.html" -w '%{http_code}' --max-time 5 "http://127.0.0.1:$console_port/")
[ "$code" = 200 ] || fail "console page answered $code"
grep -qi '<html' "$work/page.html" || fail "the console page is not the page"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 \
    -H "X-Console-Token: $(cat "$token_file")" "http://127.0.0.1:$console_port/api/state")
[ "$code" = 200 ] || fail "console state with the token answered $code"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$console_port/api/state")
[ "$code" = 401 ] || fail "console state without the token answered $code"
report="$work/log/ResourceCheck.log"
wait_for 10 test -s "$report" || fail "no ResourceCheck report"
if grep -Eq 'Changed|Not in manifest|Missing' "$report"; then
    cat "$report"
    fail "the start-up file check found the installed files differ from the manifest"
fi

kill -TERM "$gate"
end_of_gate SIGTERM
[ "$rc" = 0 ] || fail "the gate ended with $rc after SIGTERM"
wait_for 2 grep -q 'STOPPING=1' "$work/notify.log" || fail "no STOPPING=1"
after_stop=$(sed -n '/STOPPING=1/,$p' "$work/notify.log" | grep -c 'WATCHDOG=1' || true)
[ "$after_stop" = 0 ] || fail "watchdog pings after STOPPING=1"
cp "$work/notify.log" "$work/notify.first"

# Under a service manager a Stop from the console ends the process too, with exit code 0.
: >"$work/notify.log"
start_gate
wait_for 20 grep -q 'READY=1' "$work/notify.log" || fail "no READY=1 on the second start"
token_file=$(ls "$work"/run/*.console-token 2>/dev/null | head -n 1)
code=$(curl -s -o "$work/stop.json" -w '%{http_code}' --max-time 5 -X POST -d '{}' \
    -H 'Content-Type: application/json' \
    -H "X-Console-Token: $(cat "$token_file")" "http://127.0.0.1:$console_port/api/command/stop" \
    || true)
[ "$code" = 200 ] || fail "console Stop answered $code: $(cat "$work/stop.json")"
end_of_gate "a console Stop"
[ "$rc" = 0 ] || fail "the gate ended with $rc after a console Stop"
grep -q 'STOPPING=1' "$work/notify.log" || fail "no STOPPING=1 after a console Stop"
mv "$work/notify.first" "$work/notify.log"

echo "notify messages received (WATCHDOG=1 runs folded):"
uniq -c "$work/notify.log" | sed 's/^/  /'
echo "package ok: $(basename "$deb"), $(wc -l <"$work/list") entries"
