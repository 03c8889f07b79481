#!/usr/bin/env bash
# The steady state of every periodic pass: a full scan of an unchanged tree whose files are all
# recorded, against `find TREE -printf '%s %T@\n'` (the floor: one listing per folder and one status
# per file), run alternately in one run on the same warm tree. Prints each round, the medians, their
# ratio and the peak memory of each (from /usr/bin/time -v); then the filters micro-benchmark.
#
#   bench/scan_bench.sh [FILES (default 100000)] [ROUNDS (default 5)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
files=${1:-100000}
rounds=${2:-5}
cd "$root"
./scripts/deps
cmake --preset release >/dev/null
cmake --build --preset release --target make_tree scan_driver filters_bench
bin="$root/build/release/bench/scan"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/vellowen-scan-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bin/make_tree" "$work/src" --files "$files" --mirror "$work/mirror"
# The first scan finds every file identical in the mirror (hard links) and records it as ok.
echo "first scan (records the tree):  $("$bin/scan_driver" "$work/src" "$work/mirror" "$work/state.db")"

calc() { awk "BEGIN { print $1 }"; }

# One command under /usr/bin/time -v: prints "seconds peak_kib".
measure() {
  local report="$work/time.txt" t0 t1
  t0=$EPOCHREALTIME
  /usr/bin/time -v -o "$report" "$@" >"$work/out.txt"
  t1=$EPOCHREALTIME
  printf '%s %s\n' "$(calc "$t1 - $t0")" "$(awk -F': ' '/Maximum resident set size/ {print $2}' "$report")"
}

find "$work/src" -printf '%s %T@\n' >/dev/null  # warm the caches for both
"$bin/scan_driver" "$work/src" "$work/mirror" "$work/state.db" >/dev/null

# "scan (s)" is the whole scan_driver process (opening the database with its integrity check, the
# scan, closing with a checkpoint); "in-process" is the scan call alone, as a running program pays it.
printf '\n%-6s %10s %10s %8s %12s %8s %14s %14s\n' round "find (s)" "scan (s)" ratio "in-process" ratio \
  "find peak KiB" "scan peak KiB"
find_times=() scan_times=() inner_times=() find_peak=0 scan_peak=0 scan_line=""
for ((r = 1; r <= rounds; r++)); do
  read -r ft fk < <(measure find "$work/src" -printf '%s %T@\n')
  read -r st sk < <(measure "$bin/scan_driver" "$work/src" "$work/mirror" "$work/state.db")
  scan_line=$(cat "$work/out.txt")
  it=$(sed -n 's/.*scan_seconds=\([0-9.]*\).*/\1/p' <<<"$scan_line")
  find_times+=("$ft") scan_times+=("$st") inner_times+=("$it")
  ((fk > find_peak)) && find_peak=$fk
  ((sk > scan_peak)) && scan_peak=$sk
  printf '%-6s %10.3f %10.3f %8.2f %12.3f %8.2f %14s %14s\n' "$r" "$ft" "$st" "$(calc "$st / $ft")" "$it" \
    "$(calc "$it / $ft")" "$fk" "$sk"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
fm=$(median "${find_times[@]}")
sm=$(median "${scan_times[@]}")
im=$(median "${inner_times[@]}")
printf '%-6s %10.3f %10.3f %8.2f %12.3f %8.2f %14s %14s\n' median "$fm" "$sm" "$(calc "$sm / $fm")" "$im" \
  "$(calc "$im / $fm")" "$find_peak" "$scan_peak"
echo "last unchanged scan: $scan_line"
printf 'files: %s; scan peak memory: %.1f MB\n' "$files" "$(calc "$scan_peak * 1024 / 1000000")"

echo
"$bin/filters_bench" --benchmark_filter='BM_AllowsDefaultExcludes|BM_PrunesDirDefaultExcludes'
