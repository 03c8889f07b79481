#!/usr/bin/env bash
# The whole engine against the tools a user would pick instead, side by side in one run:
#   initial backup     vellowen run-once  vs  rsync -a --fsync (same durability)  and  cp -a (no fsync)
#   no-op pass         vellowen run-once  vs  rsync -a  and the find listing floor
#   1% changed         vellowen run-once  vs  rsync -a
#   large files        vellowen run-once  vs  dd conv=fsync (the disk's floor), as throughput
# Prints seconds, ratios and peak memory (from /usr/bin/time).
#
#   bench/engine_bench.sh [FILES=100000] [LARGE_FILES=8] [LARGE_MIB=256]
# The trees go below $VELLOWEN_BENCH_DIR (default /tmp) and are removed afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
files=${1:-100000}
large_count=${2:-8}
large_mib=${3:-256}

cd "$root"
./scripts/deps
cmake --preset release >/dev/null
cmake --build --preset release --target vellowen make_tree >/dev/null
vellowen="$root/build/release/vellowen"
make_tree="$root/build/release/bench/scan/make_tree"

work=$(mktemp -d "${VELLOWEN_BENCH_DIR:-/tmp}/vellowen-engine-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export APPDATA="$work/app" LOCALAPPDATA="$work/app"
mkdir -p "$work/app/Vellowen" "$work/large"
cat >"$work/app/Vellowen/config.json" <<JSON
{"jobs": [
  {"id": "small", "name": "Small", "sources": ["$work/src"], "destination": "$work/mirror-vellowen"},
  {"id": "large", "name": "Large", "sources": ["$work/large"], "destination": "$work/large-vellowen",
   "enabled": false}
]}
JSON

# measure NAME COMMAND...: runs the command once, after a sync, recording seconds and peak memory.
declare -A secs mem
measure() {
  local name=$1
  shift
  sync
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || {
    echo "$name failed:" >&2
    cat "$work/err.txt" >&2
    exit 1
  }
  read -r secs[$name] mem[$name] <"$work/time.txt"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
row() { printf '%-34s %9s s %9s MB\n' "$1" "${secs[$2]}" "$(awk -v k="${mem[$2]}" 'BEGIN { printf "%.0f", k / 1024 }')"; }

echo "Generating $files files of about 4 KiB and $large_count files of $large_mib MiB in $work ..."
"$make_tree" "$work/src" --files "$files" >/dev/null
for i in $(seq 1 "$large_count"); do
  head -c "$((large_mib * 1024 * 1024))" /dev/urandom >"$work/large/big$i.bin"
done
find "$work/src" -printf '%s %T@\n' >/dev/null  # the same warm cache for every tool

measure vellowen_initial "$vellowen" run-once --job Small
measure rsync_fsync_initial rsync -a --fsync "$work/src/" "$work/mirror-rsync-fsync/"
measure cp_initial cp -a "$work/src" "$work/mirror-cp"
measure rsync_initial rsync -a "$work/src/" "$work/mirror-rsync/"

measure vellowen_noop "$vellowen" run-once --job Small
measure rsync_noop rsync -a "$work/src/" "$work/mirror-rsync/"
measure find_noop find "$work/src" -printf '%s %T@\n'

# 1% of the files get new content and a new time.
find "$work/src" -type f | sort | awk 'NR % 100 == 0' | while read -r f; do printf 'changed %s\n' "$f" >>"$f"; done
measure vellowen_change "$vellowen" run-once --job Small
measure rsync_change rsync -a "$work/src/" "$work/mirror-rsync/"

measure vellowen_large "$vellowen" run-once --job Large
dd_all() { for f in "$work"/large/*.bin; do dd if="$f" of="$f.dd" bs=1M conv=fsync status=none; done; }
export -f dd_all
export work
measure dd_large bash -c dd_all
large_mb=$((large_count * large_mib * 1048576 / 1000000))

echo
echo "== $files small files"
row "initial: vellowen run-once" vellowen_initial
row "initial: rsync -a --fsync" rsync_fsync_initial
row "initial: cp -a" cp_initial
row "initial: rsync -a (no fsync)" rsync_initial
row "no-op: vellowen run-once" vellowen_noop
row "no-op: rsync -a" rsync_noop
row "no-op: find -printf" find_noop
row "1% changed: vellowen run-once" vellowen_change
row "1% changed: rsync -a" rsync_change
echo
echo "ratios (vellowen / other; below 1 is faster):"
echo "  initial vs rsync -a --fsync   $(ratio "${secs[vellowen_initial]}" "${secs[rsync_fsync_initial]}")   (target <= 0.6)"
echo "  initial vs cp -a              $(ratio "${secs[vellowen_initial]}" "${secs[cp_initial]}")"
echo "  no-op vs rsync -a             $(ratio "${secs[vellowen_noop]}" "${secs[rsync_noop]}")   (target < 1)"
echo "  no-op vs find                 $(ratio "${secs[vellowen_noop]}" "${secs[find_noop]}")"
echo "  1% changed vs rsync -a        $(ratio "${secs[vellowen_change]}" "${secs[rsync_change]}")"
echo "  peak memory, initial          $(awk -v k="${mem[vellowen_initial]}" 'BEGIN { printf "%.0f MB", k / 1024 }')   (target < 200 MB)"
echo
echo "== $large_count files of $large_mib MiB ($large_mb MB)"
row "vellowen run-once" vellowen_large
row "dd conv=fsync" dd_large
echo "  throughput: vellowen $(awk -v s="${secs[vellowen_large]}" -v m="$large_mb" 'BEGIN { printf "%.0f", m / s }') MB/s," \
  "dd $(awk -v s="${secs[dd_large]}" -v m="$large_mb" 'BEGIN { printf "%.0f", m / s }') MB/s," \
  "share $(ratio "${secs[dd_large]}" "${secs[vellowen_large]}")   (target >= 0.80)"
