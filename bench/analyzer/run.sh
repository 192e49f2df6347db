#!/usr/bin/env bash
# Benchmark of the built-in analysis server on generated projects (1,000 to 10,000 files).
# Usage: bench/analyzer/run.sh [build dir] [file counts...]   e.g. bench/analyzer/run.sh build/test 1000 10000
# Servers start with the provider's options for the built-in server (-Xms1g -XX:MaxRAMPercentage=70.0
# and its serial-collector flags); BENCH_JVM adds JVM options (e.g. "-XX:StartFlightRecording=...").
# BENCH_ANSWERS=<file> writes the answers of a table of queries there (to compare two builds).
# "deps" in place of a count measures the search of about 200 MB of dependency archives.
# "heap" measures one import under several JVM option sets:
#   bench/analyzer/run.sh build/test heap 10000 "" "-XX:MaxHeapFreeRatio=40" "-Xmx1200m"
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/test}
shift || true
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(1000 2500 5000 10000)
home=$(cd "$build/analyzer/server" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "${counts[0]:-}" = heap ]; then
  java "$here/Bench.java" "$home" heap "$work" "${counts[@]:1}"
  exit
fi
for n in "${counts[@]}"; do
  java "$here/Bench.java" "$home" "$n" "$work"
done
