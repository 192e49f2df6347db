#!/usr/bin/env bash
# Measures the built-in decompiler against procyon's own command-line tool on the same jars in
# the same run: wall time and peak memory (maximum resident set size) of each, and the ratios.
# Goals: built-in time <= 1.5x procyon's; peak memory <= 1 GiB for guava.
#
# Usage: bench/decompiler_bench.sh [decompiler.jar] [jar...]
#   decompiler.jar  default: build/test/share/java-provider/decompiler.jar
#   jar...          default: Debian's commons-lang3 and guava (/usr/share/java)
# Environment: BENCH_RUNS (default 1) runs of each tool per jar; the best time and the largest
# peak memory are reported.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
builtin=${1:-$root/build/test/share/java-provider/decompiler.jar}
shift || true
jars=("$@")
[ ${#jars[@]} -gt 0 ] || jars=(/usr/share/java/commons-lang3.jar /usr/share/java/guava.jar)
runs=${BENCH_RUNS:-1}

[ -f "$builtin" ] || { echo "no built-in decompiler at $builtin (build first)" >&2; exit 2; }
command -v procyon >/dev/null || { echo "procyon is missing (scripts/install-deps.sh)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/decompiler-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# measure <label> <cmd...>: prints "<seconds> <peak KiB>" of one run.
measure() {
  local out=$work/out
  rm -rf "$out" && mkdir -p "$out"
  local cmd=("$@")
  cmd=("${cmd[@]//@OUT@/$out}")
  /usr/bin/time -f '%e %M' -o "$work/time" "${cmd[@]}" >"$work/log" 2>&1 ||
    { echo "failed: ${cmd[*]}" >&2; tail -5 "$work/log" >&2; return 1; }
  cat "$work/time"
}

best() { # best <runs> <cmd...>: minimum seconds, maximum peak KiB over the runs
  local n=$1 t m bt= bm=0
  shift
  for _ in $(seq "$n"); do
    read -r t m < <(measure "$@")
    if [ -z "$bt" ] || awk "BEGIN{exit !($t < $bt)}"; then bt=$t; fi
    [ "$m" -gt "$bm" ] && bm=$m
  done
  echo "$bt $bm"
}

printf '%-22s %10s %10s %12s %12s %8s %8s\n' jar procyon_s builtin_s procyon_MiB builtin_MiB time_x mem_x
for jar in "${jars[@]}"; do
  read -r pt pm < <(best "$runs" procyon -jar "$jar" -o @OUT@)
  read -r bt bm < <(best "$runs" java -jar "$builtin" -mpm=30 "$jar" @OUT@)
  awk -v j="$(basename "$jar")" -v pt="$pt" -v bt="$bt" -v pm="$pm" -v bm="$bm" 'BEGIN{
    printf "%-22s %10.1f %10.1f %12.0f %12.0f %8.2f %8.2f\n", j, pt, bt, pm/1024, bm/1024, bt/pt, bm/pm }'
done
echo "cpus: $(nproc); goals: time_x <= 1.5, builtin peak <= 1024 MiB for guava"
