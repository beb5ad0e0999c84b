#!/usr/bin/env bash
# run-fuzzer.sh PROGRAM SEEDS RUNS ARTIFACTS [libFuzzer options...]
# Runs a fuzz program over its seed corpus SEEDS and then RUNS inputs in
# all. New inputs go to a temporary folder (SEEDS is only read); an input
# that fails is kept as ARTIFACTS/<program>-crash-<hash>. Exits non-zero on
# any finding.
set -euo pipefail
program=$1 seeds=$2 runs=$3 artifacts=$4
shift 4
[ -x "$program" ] || { echo "run-fuzzer: $program is not built (make build-fuzz)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kwqfuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"
"$program" -runs="$runs" -max_len=4096 -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$artifacts/$(basename "$program")-" "$@" "$work" "$seeds"
