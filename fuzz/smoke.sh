#!/usr/bin/env bash
# Fuzz smoke run: every target at once, each for SECONDS (default 60) from a
# copy of its seed corpus, under the address and undefined-behaviour
# sanitizers with leak detection. Fails if any target finds a crash, a
# property violation, a leak, a timeout (an input running over 30 s) or runs
# out of memory; its log and the input that did it are kept and named. The
# timeout leaves room for a target that judges a pattern near the engine's
# closure budget several times: up to about a second each under the
# sanitizers, several times that on a loaded machine.
#
#   fuzz/smoke.sh [BUILD_DIR] [SECONDS]     (BUILD_DIR defaults to build/fuzz)
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/fuzz}
SECONDS_EACH=${2:-60}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/rx-fuzz-smoke.XXXXXX")

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0:quarantine_size_mb=64
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

targets=()
for src in fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$src" .cpp)")
done

declare -A pids
for t in "${targets[@]}"; do
    bin="$BUILD/fuzz/$t"
    if [ ! -x "$bin" ]; then
        echo "smoke: $bin is missing (configure with -DRX_FUZZ=ON and build first)" >&2
        exit 1
    fi
    dict="fuzz/${t#fuzz_}.dict"
    mkdir -p "$WORK/$t/corpus"
    cp fuzz/corpus/"$t"/* "$WORK/$t/corpus/"
    "$bin" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048 -max_len=4096 \
        -dict="$dict" -artifact_prefix="$WORK/$t/" -print_final_stats=1 \
        "$WORK/$t/corpus" >"$WORK/$t/log" 2>&1 &
    pids[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
    if wait "${pids[$t]}"; then
        stats=$(grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$WORK/$t/log" | tr '\n' ' ')
        cov=$(grep -E '^#[0-9]+.*(DONE|pulse)' "$WORK/$t/log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [^ ]+')
        echo "smoke: $t ok ($cov; $stats)"
    else
        failed=1
        echo "smoke: $t FAILED; log $WORK/$t/log, artifacts:" >&2
        ls "$WORK/$t" | grep -vE '^(corpus|log)$' | sed "s|^|  $WORK/$t/|" >&2
        grep -E 'property violated|ERROR: |SUMMARY|runtime error|Test unit written' "$WORK/$t/log" | head -n 20 >&2
    fi
done
if [ "$failed" -eq 0 ]; then
    rm -rf "$WORK"
    echo "smoke: all ${#targets[@]} targets ran ${SECONDS_EACH}s without a finding"
fi
exit "$failed"
