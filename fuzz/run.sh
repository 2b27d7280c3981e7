#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz (clang, preset "fuzz") and runs each for a bounded
# time: fuzz/run.sh [seconds per target, default 30]. Fails on any crash or sanitizer report.
# The test command runs it with the default (six targets, three minutes of fuzzing); a
# long campaign before a release: fuzz/run.sh 3600 (an hour per target; the corpora in
# build-fuzz/fuzz/corpus/ grow from run to run). VEVIDOR_FUZZ_BUILD=<dir> uses an already
# configured build folder instead of the preset.
set -euo pipefail

seconds="${1:-30}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VEVIDOR_FUZZ_BUILD:-$root/build-fuzz}"

if [ -z "${VEVIDOR_FUZZ_BUILD:-}" ]; then
    (cd "$root" && cmake --preset fuzz >/dev/null)
fi
targets="fuzz_dispatch fuzz_records fuzz_proxy_header fuzz_client_session fuzz_route_link fuzz_config_files"
ninja -C "$build" -j2 $targets

# The targets log on almost every input; those lines go to a scratch folder removed at the end.
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT

status=0
for target in $targets; do
    corpus="$build/fuzz/corpus/$target"
    mkdir -p "$corpus"
    output="$build/fuzz/$target.out"
    echo "== $target for ${seconds}s (output in $output)"
    if (cd "$build/fuzz" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
            UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            VEVIDOR_BIN="$build/bin" VEVIDOR_FUZZ_LOG_DIR="$logs" \
            "./$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
            -artifact_prefix="$build/fuzz/$target-" "$corpus") >"$output" 2>&1; then
        grep -E "^Done [0-9]+ runs|stat::number_of_executed_units" "$output" || true
    else
        tail -n 40 "$output" >&2
        echo "!! $target failed: see $output and $build/fuzz/$target-*" >&2
        status=1
    fi
done
exit $status
