#!/usr/bin/env bash
# The whole test run: installs what the build needs, builds, runs every test, then the same
# tests under the address and undefined-behaviour sanitizers and under the thread sanitizer,
# then the fuzzers for a bounded time. Each phase's time is in the summary.
#   scripts/test.sh            everything
#   SKIP_SANITIZERS=1 ...      only the plain build
#   FUZZ_SECONDS=N ...         seconds per fuzz target (default 30; 0 skips fuzzing)
#
# The run is a pipeline on the machine's cores. The tests mostly wait on sockets, timers and real
# processes, so each build's tests run while the next build compiles beside them at the lowest
# priority (the tests get the processor whenever they want it). The browser suite alone runs by
# itself: its page loads and timed client loads miss their marks even beside a niced build.
#   plain build
#   browser suite                                alone
#   plain tests, then slow suites                beside the address+undefined build (+ fuzzers)
#   address+undefined tests (slow suites go on)  beside the thread-sanitizer build
#   thread-sanitizer tests                       beside the fuzzers
# The sanitizer builds use clang, the plain build the distribution's GCC. Every build of the test
# command is a unity build (sixteen sources a unit): a fresh build compiles about a third less.
# The test code is compiled without optimisation, the benchmarks' code (only compiled here:
# scripts/bench.sh measures a Release build of its own) with light optimisation.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)
# The plain build of the test command keeps line tables only (the package strips all debug
# information anyway): full variable information is a quarter of its compile time.
plain_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
summary=()
timings=()
run_start=$(date +%s)

# phase NAME COMMAND...: runs the command in the foreground and notes how long it took.
phase() {
    local name=$1 start
    shift
    start=$(date +%s)
    echo "== $name"
    "$@"
    timings+=("$(printf '%-40s %4ds' "$name" $(($(date +%s) - start)))")
}

# background NAME LOG COMMAND...: starts the command beside the foreground phases, its output in
# LOG; finish NAME waits for it, shows the output (the whole of a test log, the end of a failed
# build's) and notes the time from its start to its own end.
declare -A bg_pid bg_log bg_start
background() {
    local name=$1 log=$2
    shift 2
    echo "== $name: started in the background (output in $log)"
    bg_log[$name]=$log
    bg_start[$name]=$(date +%s)
    # In a process group of its own (setsid), so that stopping it stops the whole build or ctest.
    (
        status=0
        setsid -w "$@" >"$log" 2>&1 || status=$?
        date +%s >"$log.end"
        exit $status
    ) &
    bg_pid[$name]=$!
}
finish() {
    local name=$1 status=0 log=${bg_log[$1]}
    echo "== $name: waiting"
    wait "${bg_pid[$name]}" || status=$?
    unset "bg_pid[$name]"
    case "$log" in
        *ctest* | *fuzz*) cat "$log" ;;
        *) if [ $status -ne 0 ]; then tail -n 60 "$log"; fi ;;
    esac
    timings+=("$(printf '%-40s %4ds' "$name" $(($(cat "$log.end") - bg_start[$name])))")
    if [ $status -ne 0 ]; then
        echo "!! $name failed (exit $status): see $log" >&2
    fi
    return $status
}
# A failing phase ends the run: what runs in the background ends with it.
stop_background() {
    local pid
    for pid in "${bg_pid[@]}"; do
        pkill -TERM -s "$(pgrep -P "$pid" | head -n 1)" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
    done
}
trap stop_background EXIT

# The line of a ctest output that counts the passed tests.
passed() { grep -E 'tests passed' "$1" || echo "no result in $1"; }

phase "bootstrap" bash scripts/bootstrap.sh
# The floors of the code point one way (no include, no link upward).
phase "layer check" python3 scripts/check_layers.py

phase "plain: configure and build" \
    bash -c 'cmake --preset default "${@:2}" >/dev/null && cmake --build --preset default -j "$1"' \
    configure "$jobs" "${unity[@]}" "${plain_flags[@]}"

sanitizers=1
if [ "${SKIP_SANITIZERS:-0}" = "1" ]; then
    sanitizers=0
fi
phase "plain: browser suite" \
    bash -c "set -o pipefail; ctest --preset default --timeout 300 -L browser | tee build/ctest-browser.out"
summary+=("plain, browser suite: $(passed build/ctest-browser.out)")
if [ $sanitizers = 1 ]; then
    # The sanitizer build holds the fuzz targets too.
    background "address+undefined: build (beside)" build/asan-build.out nice -n 19 \
        bash -c "cmake --preset asan ${unity[*]} >/dev/null && cmake --build --preset asan -j $jobs"
fi
phase "plain: tests" \
    bash -c "set -o pipefail; ctest --preset default -j $jobs --timeout 300 -LE 'slow|browser' | tee build/ctest.out"
summary+=("plain: $(passed build/ctest.out)")
background "plain: slow suites (beside)" build/ctest-slow.out \
    ctest --preset default --timeout 300 -L slow

fuzz_seconds=${FUZZ_SECONDS:-30}
if [ $sanitizers = 1 ]; then
    finish "address+undefined: build (beside)"
    background "thread: build (beside)" build/tsan-build.out nice -n 19 \
        bash -c "cmake --preset tsan ${unity[*]} >/dev/null && cmake --build --preset tsan -j $jobs"
    phase "address+undefined: tests" bash -c \
        "set -o pipefail; ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
         ctest --preset asan -j $jobs --timeout 600 | tee build-asan/ctest.out"
    summary+=("address+undefined: $(passed build-asan/ctest.out)")
    finish "plain: slow suites (beside)"
    summary+=("plain, slow suites: $(passed build/ctest-slow.out)")
    finish "thread: build (beside)"

    # The fuzzers take what the thread-sanitizer tests leave of the processor.
    if [ "$fuzz_seconds" != "0" ]; then
        background "fuzzing (beside)" build/fuzz.out nice -n 10 \
            env VEVIDOR_FUZZ_BUILD="$PWD/build-asan" bash fuzz/run.sh "$fuzz_seconds"
    fi
    phase "thread: tests" \
        bash -c "set -o pipefail; ctest --preset tsan -j $jobs --timeout 600 | tee build-tsan/ctest.out"
    summary+=("thread: $(passed build-tsan/ctest.out)")
    if [ "$fuzz_seconds" != "0" ]; then
        finish "fuzzing (beside)"
        summary+=("fuzzing: every target ran ${fuzz_seconds}s without a finding")
    fi
else
    finish "plain: slow suites (beside)"
    summary+=("plain, slow suites: $(passed build/ctest-slow.out)")
fi

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
echo
echo "== time by phase"
printf '%s\n' "${timings[@]}"
printf '%-40s %4ds\n' "whole run" $(($(date +%s) - run_start))
