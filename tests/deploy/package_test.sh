#!/usr/bin/env bash
# The install layout and the .deb package: `cmake --install` into a temporary prefix gives the
# gate with its modules in one folder, the tools, the unit (valid for systemd-analyze where it
# is available) and the examples; `cpack -G DEB` gives a package with the same files under
# /usr, the unit with LimitNOFILE raised, and the scripts that create the user and folders.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/inst" >"$work/install.log"
for f in lib/vevidor/vevidor lib/vevidor/Did4Ad.so lib/vevidor/KvConfig.so \
         lib/vevidor/REVedArivuzi.so lib/vevidor/daRizorOrozez.so lib/vevidor/LaunchServerDLL.so \
         lib/vevidor/DumpRunEnvironmentInfo lib/vevidor/ResourceCheck \
         lib/vevidor/ResourceManifest.txt lib/vevidor/MarloCollector.so \
         lib/vevidor/tools/routesim lib/vevidor/tools/gateclient lib/vevidor/tools/statussim \
         lib/systemd/system/vevidor.service share/vevidor/example/Config/Config.ini \
         share/vevidor/example/KestZadoVezivi.ini share/vevidor/example/haproxy.cfg \
         share/doc/vevidor/DEPLOY.md; do
    [ -e "$work/inst/$f" ] || fail "cmake --install lacks $f"
done
unit="$work/inst/lib/systemd/system/vevidor.service"
grep -qx "ExecStart=$work/inst/lib/vevidor/vevidor --log-dir $work/inst/var/log/vevidor autostart systemd vevidor" "$unit" \
    || fail "ExecStart does not name the installed gate: $(grep ExecStart= "$unit")"
grep -qx "WorkingDirectory=$work/inst/var/lib/vevidor" "$unit" || fail "WorkingDirectory"
# The installed gate finds its modules beside it.
"$work/inst/lib/vevidor/vevidor" -CheckEurekaActive || fail "the installed gate does not run"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
else
    echo "systemd-analyze not available: unit not verified"
fi

(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/package/vevidor_*_amd64.deb)
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/list"
for f in ./usr/lib/vevidor/vevidor ./usr/lib/vevidor/Did4Ad.so ./usr/lib/vevidor/KvConfig.so \
         ./usr/lib/vevidor/REVedArivuzi.so ./usr/lib/vevidor/daRizorOrozez.so \
         ./usr/lib/vevidor/LaunchServerDLL.so ./usr/lib/vevidor/tools/routesim \
         ./usr/lib/vevidor/DumpRunEnvironmentInfo ./usr/lib/vevidor/ResourceCheck \
         ./usr/lib/vevidor/tools/gateclient ./usr/lib/systemd/system/vevidor.service \
         ./usr/share/vevidor/example/Config/Config.ini ./usr/share/vevidor/example/haproxy.cfg \
         ./usr/share/doc/vevidor/DEPLOY.md; do
    grep -qx "$f" "$work/list" || fail "package lacks $f"
done
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
unit="$work/root/usr/lib/systemd/system/vevidor.service"
grep -q '^LimitNOFILE=1048576$' "$unit" || fail "LimitNOFILE not raised"
grep -q '^User=vevidor$' "$unit" || fail "the unit does not run as vevidor"
grep -qx 'ExecStart=/usr/lib/vevidor/vevidor --log-dir /var/log/vevidor autostart systemd vevidor' "$unit" \
    || fail "package ExecStart: $(grep ExecStart= "$unit")"
grep -qx 'WorkingDirectory=/var/lib/vevidor' "$unit" || fail "package WorkingDirectory"
grep -q 'edt_AcceptFile=/var/lib/vevidor/BlackList.ini' \
    "$work/root/usr/share/vevidor/example/Config/Config.ini" || fail "example accept file path"
grep -q 'useradd --system' "$work/control/postinst" || fail "postinst creates no user"
grep -q '/var/lib/vevidor/Config' "$work/control/postinst" || fail "postinst: working folder"
grep -q '/var/log/vevidor' "$work/control/postinst" || fail "postinst: log folder"
if grep -Eq 'systemctl (start|enable|restart)' "$work/control/postinst"; then
    fail "the package starts or enables the service"
fi
dpkg-deb -f "$deb" Depends | grep -q 'passwd' || fail "Depends lacks passwd (useradd)"
echo "package ok: $(basename "$deb"), $(wc -l <"$work/list") entries"
