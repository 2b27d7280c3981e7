#!/usr/bin/env bash
# The whole test run: installs what the build needs, builds, runs every test, then the same
# tests under the address and undefined-behaviour sanitizers and under the thread sanitizer,
# then the fuzzers for a bounded time. Each phase's time is in the summary.
#   scripts/test.sh            everything
#   SKIP_SANITIZERS=1 ...      only the plain build
#   FUZZ_SECONDS=N ...         seconds per fuzz target (default 30; 0 skips fuzzing)
#
# The slow end-to-end suites of the plain build (label "slow": balancer, faults, package) mostly
# wait on real processes, so they run beside the next build, which is niced to leave them the
# processor when they need it. The browser suite (label "browser") drives timed loads through a
# page and runs alone, before them.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
summary=()
timings=()
run_start=$(date +%s)

# phase NAME COMMAND...: runs the command and notes how long it took.
phase() {
    local name=$1 start
    shift
    start=$(date +%s)
    echo "== $name"
    "$@"
    timings+=("$(printf '%-34s %4ds' "$name" $(($(date +%s) - start)))")
}

# The line of a ctest output that counts the passed tests.
passed() { grep -E 'tests passed' "$1" || echo "no result in $1"; }

phase "bootstrap" bash scripts/bootstrap.sh
# The floors of the code point one way (no include, no link upward).
phase "layer check" python3 scripts/check_layers.py

phase "plain: configure and build" \
    bash -c "cmake --preset default >/dev/null && cmake --build --preset default -j $jobs"
phase "plain: tests" \
    bash -c "ctest --preset default -j $jobs --timeout 300 -LE 'slow|browser' | tee build/ctest.out"
summary+=("plain: $(passed build/ctest.out)")
phase "plain: browser suite" \
    bash -c "ctest --preset default --timeout 300 -L browser | tee build/ctest-browser.out"
summary+=("plain, browser suite: $(passed build/ctest-browser.out)")

# The slow suites in the background; their output goes to build/ctest-slow.out.
slow_start=$(date +%s)
ctest --preset default --timeout 300 -L slow >build/ctest-slow.out 2>&1 &
slow_pid=$!
# A failing phase ends the run: the suites in the background end with it.
trap 'kill "$slow_pid" 2>/dev/null || true' EXIT
slow_done() {
    local status=0
    wait "$slow_pid" || status=$?
    cat build/ctest-slow.out
    timings+=("$(printf '%-34s %4ds' "plain: slow suites (beside)" $(($(date +%s) - slow_start)))")
    summary+=("plain, slow suites: $(passed build/ctest-slow.out)")
    return $status
}

if [ "${SKIP_SANITIZERS:-0}" != "1" ]; then
    # Only what the tests need: the benchmarks are not part of the sanitizer builds.
    phase "address+undefined: configure, build" \
        bash -c "cmake --preset asan >/dev/null && nice -n 19 cmake --build --preset asan -j $jobs"
    phase "plain: waiting for the slow suites" slow_done
    phase "address+undefined: tests" bash -c \
        "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
         ctest --preset asan -j $jobs --timeout 600 | tee build-asan/ctest.out"
    summary+=("address+undefined: $(passed build-asan/ctest.out)")

    phase "thread: configure, build" \
        bash -c "cmake --preset tsan >/dev/null && cmake --build --preset tsan -j $jobs"
    phase "thread: tests" \
        bash -c "ctest --preset tsan -j $jobs --timeout 600 | tee build-tsan/ctest.out"
    summary+=("thread: $(passed build-tsan/ctest.out)")
else
    phase "plain: slow suites" slow_done
fi

fuzz_seconds=${FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" != "0" ] && [ -x fuzz/run.sh ]; then
    phase "fuzzing: build and run" bash fuzz/run.sh "$fuzz_seconds"
    summary+=("fuzzing: every target ran ${fuzz_seconds}s without a finding")
fi

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
echo
echo "== time by phase"
printf '%s\n' "${timings[@]}"
printf '%-34s %4ds\n' "whole run" $(($(date +%s) - run_start))
