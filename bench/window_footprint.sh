#!/usr/bin/env bash
# The desktop program's start-up time, memory and idle CPU, on a virtual display with its own
# session bus: three jobs with a few files each, the window shown at start.
#
#   bench/window_footprint.sh [path/to/vellowen] [idle seconds]
#
# Prints, for the program and separately for WebKit's web process:
#   - seconds from start to the page's first log_startup line, and to its first screen with data;
#   - resident memory (RSS, and PSS, which shares shared libraries out among their users) after
#     the idle wait;
#   - CPU used over a further idle wait, as a share of one core.
# Use the release build (the dev build carries the sanitizers' memory).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$root/build/release/vellowen}
idle=${2:-60}
[ -x "$binary" ] || { echo "no program at $binary (build the release preset first)" >&2; exit 2; }
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")

if [ -z "${VELLOWEN_FOOTPRINT_INNER:-}" ]; then
  exec env VELLOWEN_FOOTPRINT_INNER=1 xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$0" "$binary" "$idle"
fi

home=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

jobs_json=
for n in 1 2 3; do
  mkdir -p "$home/source$n" "$home/backup$n"
  for f in 1 2 3 4 5; do head -c 4096 /dev/urandom >"$home/source$n/file$f.bin"; done
  jobs_json+="${jobs_json:+,}{\"id\":\"00000000-0000-4000-8000-00000000000$n\",\"name\":\"Folder $n\",
    \"sources\":[\"$home/source$n\"],\"destination\":\"$home/backup$n\"}"
done
mkdir -p "$home/roaming/Vellowen" "$home/run"
chmod 700 "$home/run"
cat >"$home/roaming/Vellowen/config.json" <<EOF
{"version":1,"start_with_windows":false,"check_for_updates":false,"update_url":"","jobs":[$jobs_json]}
EOF
export HOME=$home APPDATA=$home/roaming LOCALAPPDATA=$home/local XDG_RUNTIME_DIR=$home/run
unset XDG_CONFIG_HOME XDG_STATE_HOME XDG_DATA_HOME
log=$home/local/Vellowen/logs/vellowen.log

# The time of the first log line holding $1, in seconds since the start, waiting up to 60 s.
since_start() {
  local deadline=$((SECONDS + 60))
  while [ $SECONDS -lt $deadline ]; do
    if [ -f "$log" ] && grep -q "$1" "$log"; then
      awk -v s="$start" 'BEGIN { printf "%.2f", ('"$(date +%s.%N)"' - s) }'
      return
    fi
    sleep 0.02
  done
  echo "never"
}

start=$(date +%s.%N)
"$binary" >"$home/output.txt" 2>&1 &
pid=$!
first_line=$(since_start "window page: script started")
first_screen=$(since_start "window page: first screen shown")

web_pid() { pgrep -n -f WebKitWebProcess || true; }
kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/$3"; }
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

sleep "$idle"
web=$(web_pid)
printf 'start to the page'"'"'s first log_startup line: %s s; to its first screen with data: %s s\n' \
  "$first_line" "$first_screen"
printf 'vellowen after %s s idle: RSS %s MB, PSS %s MB\n' "$idle" \
  "$(awk -v k="$(kib "$pid" VmRSS status)" 'BEGIN { printf "%.1f", k / 1024 }')" \
  "$(awk -v k="$(kib "$pid" Pss smaps_rollup)" 'BEGIN { printf "%.1f", k / 1024 }')"
if [ -n "$web" ]; then
  printf 'WebKit web process: RSS %s MB, PSS %s MB\n' \
    "$(awk -v k="$(kib "$web" VmRSS status)" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$(awk -v k="$(kib "$web" Pss smaps_rollup)" 'BEGIN { printf "%.1f", k / 1024 }')"
fi

hz=$(getconf CLK_TCK)
before=$(ticks "$pid")
web_before=$([ -n "$web" ] && ticks "$web" || echo 0)
sleep "$idle"
after=$(ticks "$pid")
web_after=$([ -n "$web" ] && ticks "$web" || echo 0)
awk -v a="$before" -v b="$after" -v wa="$web_before" -v wb="$web_after" -v hz="$hz" -v s="$idle" 'BEGIN {
  printf "idle CPU over %d s: vellowen %.2f %% of a core, WebKit web process %.2f %%\n", s, (b - a) / hz / s * 100, (wb - wa) / hz / s * 100
}'
echo "files in the three mirrors: $(find "$home"/backup? -name 'file*.bin' | wc -l) of 15"
