#!/bin/bash
# Runs one end-to-end test module (or one of its cases) again and again,
# several copies at once, to catch what fails only under load:
#   scripts/stress-e2e.sh [rounds] [copies] [test]
# e.g. scripts/stress-e2e.sh 50 8 test_freerdp_recycling
# Needs the test build (make build-test). Prints one line per round and a
# summary; the output of each failed copy is kept under build/stress/.
set -u
rounds=${1:-50}
copies=${2:-8}
test=${3:-test_freerdp_recycling}
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/stress/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out"
passed=0
failed=0
for round in $(seq 1 "$rounds"); do
    pids=()
    for copy in $(seq 1 "$copies"); do
        log="$out/round$round-copy$copy.log"
        (cd "$root" && /usr/bin/python3 tests/e2e/run.py "$test" > "$log" 2>&1) &
        pids+=("$!")
    done
    line="round $round:"
    for i in "${!pids[@]}"; do
        if wait "${pids[$i]}"; then
            passed=$((passed + 1))
            rm -f "$out/round$round-copy$((i + 1)).log"
            line+=" ok"
        else
            failed=$((failed + 1))
            line+=" FAILED"
        fi
    done
    echo "$line"
done
echo "$test: $passed passed, $failed failed ($rounds rounds of $copies copies; logs of failures in $out)"
[ "$failed" -eq 0 ]
