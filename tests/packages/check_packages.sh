#!/usr/bin/env bash
# The two Debian packages end to end on this machine: what lintian says of them, their dependencies,
# then installed with apt-get: the command line (its start, a backup pass of a temporary folder, the
# status), its manual page, bash completion and systemd user unit; the window application on a
# virtual display until its page has painted, its menu entry and AppStream metadata; then both
# removed and nothing of the program left under /usr.
#   tests/packages/check_packages.sh build/package/packages
# Needs root (or sudo) for apt-get; run by ./scripts/test after ./scripts/package.
set -euo pipefail
packages=$(cd "${1:?folder of the .deb files}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
cli_deb=$(ls "$packages"/vellowen_*.deb)
desktop_deb=$(ls "$packages"/vellowen-desktop_*.deb)
version=$(dpkg-deb -f "$cli_deb" Version)
work=$(mktemp -d)
window_pid=
installed=0
cleanup() {
  [ -n "$window_pid" ] && kill "$window_pid" 2>/dev/null || true
  # A failed check leaves nothing installed either.
  if [ "$installed" = 1 ]; then
    "${sudo_cmd[@]}" apt-get remove --purge -y -qq vellowen-desktop vellowen >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check_packages: $*" >&2; exit 1; }
step() { echo "== $*" >&2; }

step "lintian"
# Errors fail; warnings are printed for whoever reads the log.
lintian --fail-on error --tag-display-limit 0 "$cli_deb" "$desktop_deb"

step "dependencies"
cli_depends=$(dpkg-deb -f "$cli_deb" Depends)
desktop_depends=$(dpkg-deb -f "$desktop_deb" Depends)
echo "vellowen: $cli_depends" >&2
echo "vellowen-desktop: $desktop_depends" >&2
grep -Eq '(^|, )libc6 ' <<<"$cli_depends" || fail "vellowen's Depends has no libc6 from dpkg-shlibdeps"
if grep -Eiq 'gtk|webkit|appindicator|libnotify' <<<"$cli_depends"; then
  fail "vellowen depends on a desktop library: $cli_depends"
fi
grep -Fq "vellowen (= $version)" <<<"$desktop_depends" || fail "vellowen-desktop doesn't depend on vellowen (= $version)"
grep -q 'libwebkit2gtk-4.1' <<<"$desktop_depends" || fail "vellowen-desktop's Depends lacks WebKitGTK"

step "install"
export DEBIAN_FRONTEND=noninteractive
installed=1
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$cli_deb" "$desktop_deb" >/dev/null

step "the command line"
[ "$(command -v vellowen)" = /usr/bin/vellowen ] || fail "vellowen is not /usr/bin/vellowen"
[ "$(vellowen --version)" = "Vellowen $version" ] || fail "vellowen --version: $(vellowen --version)"
if readelf -d /usr/bin/vellowen | grep -Ei 'NEEDED.*(gtk|gdk|webkit|appindicator|notify)'; then
  fail "/usr/bin/vellowen links a desktop library"
fi
home=$work/home
mkdir -p "$home/roaming/Vellowen" "$home/src/folder" "$home/run"
chmod 700 "$home/run"
printf 'first\n' >"$home/src/a.txt"
printf 'second\n' >"$home/src/folder/b.txt"
cat >"$home/roaming/Vellowen/config.json" <<JSON
{"version": 1, "start_with_windows": false, "check_for_updates": false,
 "jobs": [{"id": "packaged", "name": "Packaged", "sources": ["$home/src"], "destination": "$home/dst"}]}
JSON
as_user() {
  env -u XDG_CONFIG_HOME -u XDG_STATE_HOME \
    HOME="$home" APPDATA="$home/roaming" LOCALAPPDATA="$home/local" XDG_RUNTIME_DIR="$home/run" "$@"
}
as_user vellowen run-once >"$work/run-once.txt" || { cat "$work/run-once.txt" >&2; fail "run-once failed"; }
cmp "$home/src/a.txt" "$home/dst/a.txt" || fail "run-once: a.txt isn't in the mirror"
cmp "$home/src/folder/b.txt" "$home/dst/folder/b.txt" || fail "run-once: folder/b.txt isn't in the mirror"
as_user vellowen status >"$work/status.txt"
grep -q '^Packaged: idle' "$work/status.txt" || { cat "$work/status.txt" >&2; fail "status doesn't show the pass"; }
grep -q '2 files tracked, 0 outstanding, 0 errors' "$work/status.txt" || { cat "$work/status.txt" >&2; fail "status counts"; }

step "manual page, completion, user unit"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l /usr/share/man/man1/vellowen.1.gz 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page has warnings: $warnings"
man -w vellowen >/dev/null || fail "man doesn't find vellowen(1)"
offered=$(bash -c 'source /usr/share/bash-completion/bash_completion
  source /usr/share/bash-completion/completions/vellowen
  COMP_WORDS=(vellowen wa); COMP_CWORD=1; COMP_LINE="vellowen wa"; COMP_POINT=11; _vellowen; echo "${COMPREPLY[*]}"
  COMP_WORDS=(vellowen watch --); COMP_CWORD=2; COMP_LINE="vellowen watch --"; COMP_POINT=17; _vellowen; echo "${COMPREPLY[*]}"')
[ "$offered" = $'watch\n--job --web --port --help' ] || fail "bash completion offered: $offered"
unit=/usr/lib/systemd/user/vellowen.service
grep -qx 'ExecStart=/usr/bin/vellowen watch' "$unit" || fail "the unit doesn't start /usr/bin/vellowen watch"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit"
else
  echo "systemd-analyze: not installed here, the unit is not verified" >&2
fi

step "the window application"
desktop-file-validate /usr/share/applications/org.vellowen.Vellowen.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.vellowen.Vellowen.metainfo.xml
for size in 16 22 24 32 48 64 128 256; do
  icon=/usr/share/icons/hicolor/${size}x${size}/apps/org.vellowen.Vellowen.png
  [ "$(identify -format '%wx%h' "$icon")" = "${size}x${size}" ] || fail "$icon isn't ${size}x${size}"
done
[ -f /usr/share/icons/hicolor/scalable/apps/org.vellowen.Vellowen.svg ] || fail "no scalable icon"
log=$home/local/Vellowen/logs/vellowen.log
# The program's own process id, written by the shell that becomes it: `vellowen` hands over to the
# window application in the same process.
as_user xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- \
  sh -c 'echo $$ >"$1"; exec vellowen' sh "$work/window.pid" >"$work/window.txt" 2>&1 &
window_pid=$!
deadline=$((SECONDS + 120))
until [ -f "$log" ] && grep -q 'window page: first screen shown' "$log"; do
  if ! kill -0 "$window_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    cat "$work/window.txt" "$log" >&2 2>/dev/null || true
    fail "the installed window application's page never painted"
  fi
  sleep 0.2
done
app_pid=$(cat "$work/window.pid")
[ "$(readlink "/proc/$app_pid/exe")" = /usr/lib/vellowen/vellowen-window ] ||
  fail "process $app_pid is $(readlink "/proc/$app_pid/exe"), not the window application"
grep -q 'Vellowen starting with 1 job(s)' "$log" || fail "the window application's start isn't in the log"
kill -TERM "$app_pid"
wait "$window_pid" || fail "the window application didn't end cleanly on SIGTERM"
window_pid=

step "remove"
"${sudo_cmd[@]}" apt-get remove --purge -y -qq vellowen-desktop vellowen >/dev/null
installed=0
left=$(find /usr -iname '*vellowen*' 2>/dev/null || true)
[ -z "$left" ] || fail "left under /usr after removal: $left"
echo "check_packages: both packages passed" >&2
