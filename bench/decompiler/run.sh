#!/usr/bin/env bash
# Share of calls that land on their class-file lines in decompiled sources, and the time of the
# run, for one or two builds of the built-in decompiler (e.g. before and after a change).
# Usage: bench/decompiler/run.sh <decompiler.jar> [<other decompiler.jar>] [-- jar...]
#   jar...  default: Debian's commons-io, commons-lang3 and guava (/usr/share/java)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
decompilers=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do decompilers+=("$1"); shift; done
[ $# -gt 0 ] && shift
jars=("$@")
[ ${#jars[@]} -gt 0 ] || jars=(/usr/share/java/commons-io.jar /usr/share/java/commons-lang3.jar
  /usr/share/java/guava.jar)
[ ${#decompilers[@]} -gt 0 ] || { echo "usage: $0 <decompiler.jar> [<other.jar>] [-- jar...]" >&2; exit 2; }
[ -f /usr/share/java/asm.jar ] || { echo "ASM is missing (scripts/install-deps.sh)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/decompiler-lines-XXXXXX")
trap 'rm -rf "$work"' EXIT
for jar in "${jars[@]}"; do
  for d in "${decompilers[@]}"; do
    out=$work/out && rm -rf "$out" && mkdir -p "$out"
    /usr/bin/time -f '%e %M' -o "$work/time" java -jar "$d" "$jar" "$out" >"$work/log" 2>&1 ||
      { echo "failed: $d $jar" >&2; tail -5 "$work/log" >&2; exit 1; }
    read -r secs kib <"$work/time"
    fit=$(java -cp /usr/share/java/asm.jar "$here/LineFit.java" "$jar" "$out/$(basename "$jar")")
    printf '%-20s %-40s %7.1fs %6.0fMiB  %s\n' "$(basename "$jar")" "$d" "$secs" "$((kib / 1024))" "$fit"
  done
done
