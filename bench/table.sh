#!/usr/bin/env bash
# Prints the performance table: every row as the ratio of the goal beside the baseline it was
# measured against in the same run. Builds nothing: point it at a Release build with BENCH=ON
# (`make bench`, or ./scripts/build build/bench -DBENCH=ON -DCMAKE_BUILD_TYPE=Release).
#   bench/table.sh [build-dir=build/bench] [java-provider=<build-dir>/src/java-provider]
# A wrong answer anywhere prints no figure for it and makes the script fail.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/bench}
binary=${2:-$dir/src/java-provider}
for f in "$binary" "$dir/bench/provider_table" "$dir/bench/bench_maven_tree" \
  "$dir/bench/gradle_deps_bench"; do
  [[ -x $f ]] || { echo "missing $f (build the bench targets first)" >&2; exit 2; }
done

# The end-to-end rows: Evaluate over a pipe-mode peer, GetDependencies with a stand-in mvn.
"$dir/bench/provider_table" "$binary"

# The parsers against reading the same text line by line (Google Benchmark, real time).
ratio() {  # json numerator-name denominator-name
  jq -r --arg a "$2" --arg b "$3" '
    [.benchmarks[] | select(.run_type == "iteration")] as $r
    | ($r[] | select(.name == $a) | .real_time) as $x
    | ($r[] | select(.name == $b) | .real_time) as $y
    | "\($x / $y) \($x) \($y)"' <<<"$1"
}
mt=$("$dir/bench/bench_maven_tree" --benchmark_filter='(ReadLines|ParseDependencyTree)/50' \
  --benchmark_format=json --benchmark_min_time=0.5 2>/dev/null)
[[ -n $mt ]] || { echo "bench_maven_tree failed" >&2; exit 1; }
read -r r x y < <(ratio "$mt" BM_ParseDependencyTree/50 BM_ReadLines/50)
printf '| %-62s | %8.2fx  | %-8s | %.2f ms vs %.3f ms\n' \
  "dependency:tree parse, 20,000 lines / line read" "$r" "<= 5" "$x" "$y"
gr=$("$dir/bench/gradle_deps_bench" --benchmark_filter='ReadLines|ParseGradleReport' \
  --benchmark_format=json --benchmark_min_time=0.5 2>/dev/null)
read -r r x y < <(ratio "$gr" BM_ParseGradleReport BM_ReadLines)
printf '| %-62s | %8.2fx  | %-8s | %.2f ms vs %.3f ms\n' \
  "Gradle report parse, 50,000 lines / line read" "$r" "<= 5" "$x" "$y"
