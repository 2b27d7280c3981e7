#!/usr/bin/env bash
# deploy/monitoring: the alert rules load (promtool check rules) and pass their tests (promtool
# test rules); the dashboard is JSON whose every panel queries the gate's own families.
set -euo pipefail
dir=$1
command -v promtool >/dev/null || { echo "promtool is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }
promtool check rules "$dir/vevidor-alerts.yml"
(cd "$dir" && promtool test rules vevidor-alerts.test.yml)
python3 - "$dir/vevidor-dashboard.json" <<'PY'
import json, re, sys
dash = json.load(open(sys.argv[1]))
panels = dash["panels"]
assert panels, "no panels"
for panel in panels:
    exprs = [t["expr"] for t in panel.get("targets", [])]
    assert exprs, f"panel {panel['title']!r} has no query"
    for expr in exprs:
        assert re.search(r"\b(vevidor_|process_)\w+", expr), f"{panel['title']!r}: {expr}"
print(f"dashboard: {len(panels)} panels")
PY
