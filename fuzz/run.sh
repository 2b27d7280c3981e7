#!/usr/bin/env bash
# Builds the libFuzzer targets in build-asan (clang, preset "asan": the fuzz targets live beside
# the sanitizer tests and share their libraries) and runs each for a bounded time:
# fuzz/run.sh [seconds per target, default 30]. Fails on any crash or sanitizer report.
# Targets run side by side, one per core (FUZZ_JOBS sets how many). The test command runs it
# with the default (six targets, 30 s each, a minute and a half on two cores); a
# long campaign before a release: fuzz/run.sh 3600 (an hour per target; the corpora in
# build-asan/fuzz/corpus/ grow from run to run). VEVIDOR_FUZZ_BUILD=<dir> uses an already
# configured build folder instead of the preset.
set -euo pipefail

seconds="${1:-30}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VEVIDOR_FUZZ_BUILD:-$root/build-asan}"

if [ -z "${VEVIDOR_FUZZ_BUILD:-}" ]; then
    (cd "$root" && cmake --preset asan >/dev/null)
fi
targets="fuzz_dispatch fuzz_records fuzz_proxy_header fuzz_client_session fuzz_route_link fuzz_config_files"
ninja -C "$build" -j2 $targets

# The targets log on almost every input; those lines go to a scratch folder removed at the end.
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT

# One target per core at a time: each still gets a whole core for its seconds.
jobs="${FUZZ_JOBS:-$(nproc)}"

run_target() {
    local target=$1 corpus="$build/fuzz/corpus/$1" output="$build/fuzz/$1.out"
    mkdir -p "$corpus" "$logs/$target"
    if (cd "$build/fuzz" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
            UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            VEVIDOR_BIN="$build/bin" VEVIDOR_FUZZ_LOG_DIR="$logs/$target" \
            "./$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
            -artifact_prefix="$build/fuzz/$target-" "$corpus") >"$output" 2>&1; then
        echo "== $target ran ${seconds}s (output in $output)"
        grep -E "^Done [0-9]+ runs|stat::number_of_executed_units" "$output" || true
    else
        echo "== $target for ${seconds}s"
        tail -n 40 "$output" >&2
        echo "!! $target failed: see $output and $build/fuzz/$target-*" >&2
        return 1
    fi
}

status=0
running=()
for target in $targets; do
    run_target "$target" &
    running+=($!)
    if [ "${#running[@]}" -ge "$jobs" ]; then
        wait "${running[0]}" || status=1
        running=("${running[@]:1}")
    fi
done
for pid in "${running[@]}"; do
    wait "$pid" || status=1
done
exit $status
