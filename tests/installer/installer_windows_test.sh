#!/bin/sh
# The Windows installer end to end under wine, in a wine prefix of its own:
#   installer_windows_test.sh BUILD_DIR VERSION TRAY_HOLDER_EXE CPACK
# builds the setup program with CPack, installs it silently, checks the files, the uninstall entry,
# the shortcut and that the installed program answers --version, then uninstalls it silently while
# a stand-in for a running copy holds the tray's window, and checks that the copy was ended, the
# program's files, shortcut, uninstall entry and Run value are gone, and the user's configuration
# and state are untouched.
set -eu
build=$(realpath "$1")
version=$2
holder=$(realpath "$3")
cpack=$4
work=$build/installer-test
prefix=$work/wine
failures=0

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}
# As cmake/wine-run, and without wine's menu builder, which would copy the Start menu shortcut
# into the desktop's menus of the user running the test.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
win() { wine "$@"; }
# wine prints Windows line ends.
win_text() { win "$@" 2>/dev/null | tr -d '\r'; }
# The programs running in this prefix, wine's own services left out.
programs() {
  for pid in $(pgrep -f '\.(exe|com)( |$)' || true); do
    case $(readlink "/proc/$pid/exe" 2>/dev/null) in *wine*) ;; *) continue ;; esac
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$prefix" || continue
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null
    echo
  done | grep -Eiv '\\(services|explorer|winedevice|plugplay|svchost|rpcss|conhost)\.exe' || true
}
# Waits until no program of the test runs in the prefix any more (the uninstaller goes on in a
# copy of itself after the program that was started has ended).
settle() {
  while [ -n "$(programs)" ]; do sleep 0.2; done
}
reg_value() { win_text reg query "$1" /v "$2" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }

uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vellowen'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

# ---- The setup program
mkdir -p "$work"
rm -rf "$work/package"
if ! "$cpack" --config "$build/CPackConfig.cmake" -G NSIS -B "$work/package" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack could not make the installer" >&2
  exit 1
fi
setup=$work/package/Vellowen-$version-win64-setup.exe
[ -f "$setup" ] || { echo "FAIL: no $setup" >&2; exit 1; }
# The tree CPack packed: every file of it must be installed, and removed again.
staged=$work/package/_CPack_Packages/win64/NSIS/Vellowen-$version-win64-setup
[ -f "$staged/vellowen.exe" ] || { echo "FAIL: the package holds no vellowen.exe" >&2; exit 1; }

# ---- A prefix with no desktop of its own: windows are made but drawn nowhere (the null driver).
if [ ! -d "$prefix" ]; then
  win wineboot --init >/dev/null 2>&1
  win reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  wineserver -w
fi
# One wine server for the whole test (ending any an earlier run left), rather than one started and
# stopped around every step.
wineserver -k 2>/dev/null || true
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
local_dir=$(win_text winepath -u "$(win_text cmd /c 'echo %LOCALAPPDATA%')")
roaming_dir=$(win_text winepath -u "$(win_text cmd /c 'echo %APPDATA%')")
# Everything below is removed and planted in these: they must be the prefix's own folders.
for dir in "$local_dir" "$roaming_dir"; do
  case $dir in
    "$prefix"/*) [ -d "$dir" ] && continue ;;
  esac
  printf 'FAIL: wine gave %s as a user folder\n' "$dir" >&2
  exit 1
done
install_dir=$local_dir/Programs/Vellowen
shortcut=$roaming_dir/Microsoft/Windows/Start\ Menu/Programs/Vellowen.lnk
# Whatever an earlier run left.
rm -rf "$install_dir" "$local_dir/Vellowen" "$roaming_dir/Vellowen" "$shortcut"
win reg delete "$uninstall_key" /f >/dev/null 2>&1 || true

# The user's configuration and state, and the sign-in start, as the program leaves them.
mkdir -p "$roaming_dir/Vellowen" "$local_dir/Vellowen/logs"
printf '{"jobs": [{"name": "Photos"}]}\n' >"$roaming_dir/Vellowen/config.json"
head -c 8192 /dev/urandom >"$local_dir/Vellowen/state.db"
echo "a log line" >"$local_dir/Vellowen/logs/vellowen.log"
cp "$roaming_dir/Vellowen/config.json" "$local_dir/Vellowen/state.db" "$work/"
win reg add "$run_key" /v Vellowen /d "\"C:\\somewhere\\vellowen.exe\" tray" /f >/dev/null 2>&1

# ---- Install
win "$setup" /S >/dev/null 2>&1 || fail "setup.exe /S failed"
settle
(cd "$staged" && find . -type f) | while read -r file; do
  cmp -s "$staged/$file" "$install_dir/$file" || echo "not installed: $file"
done >"$work/missing"
[ -s "$work/missing" ] && fail "$(cat "$work/missing")"
[ -f "$install_dir/web/index.html" ] || fail "no web/index.html"
[ -f "$install_dir/Uninstall.exe" ] || fail "no Uninstall.exe"
[ -f "$shortcut" ] || fail "no Start menu shortcut"

for check in "DisplayName=Vellowen" "DisplayVersion=$version" "Publisher=Vellowen" \
             "NoModify=0x1" "NoRepair=0x1"; do
  name=${check%%=*}
  value=$(reg_value "$uninstall_key" "$name")
  [ "$value" = "${check#*=}" ] || fail "uninstall key: $name is '$value', not '${check#*=}'"
done
install_win=$(reg_value "$uninstall_key" InstallLocation)
[ "$(win_text winepath -u "$install_win")" = "$install_dir" ] || fail "InstallLocation is '$install_win'"
case $(reg_value "$uninstall_key" UninstallString) in
  *'Programs\Vellowen\Uninstall.exe"') ;;
  *) fail "UninstallString is '$(reg_value "$uninstall_key" UninstallString)'" ;;
esac
case $(reg_value "$uninstall_key" QuietUninstallString) in
  *'Programs\Vellowen\Uninstall.exe" /S') ;;
  *) fail "QuietUninstallString is '$(reg_value "$uninstall_key" QuietUninstallString)'" ;;
esac
case $(reg_value "$uninstall_key" DisplayIcon) in
  *'Programs\Vellowen\vellowen.exe,0') ;;
  *) fail "DisplayIcon is '$(reg_value "$uninstall_key" DisplayIcon)'" ;;
esac
size=$(reg_value "$uninstall_key" EstimatedSize)
[ $((size)) -gt 100 ] || fail "EstimatedSize is '$size'"

# The installed program answers --version: the console companion if the build installs one,
# otherwise the program itself.
answered=
for exe in vellowen.com vellowen.exe; do
  [ -f "$install_dir/$exe" ] || continue
  output=$(win_text "$install_dir/$exe" --version)
  echo "$exe --version: $output"
  [ "$output" = "Vellowen $version" ] && answered=$exe
done
[ -n "$answered" ] || fail "no installed program printed 'Vellowen $version'"

# ---- Uninstall while a copy runs
win "$holder" >"$work/holder.out" 2>&1 &
holder_pid=$!
# It says "ready" once its window is there, or ends having failed to make it.
until grep -q ready "$work/holder.out" 2>/dev/null; do
  kill -0 "$holder_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q ready "$work/holder.out"; then
  wait "$holder_pid" && status=0 || status=$?
  fail "the stand-in for a running copy did not start (status $status): $(cat "$work/holder.out")"
fi

win "$install_dir/Uninstall.exe" /S >/dev/null 2>&1 || fail "Uninstall.exe /S failed"
# The uninstaller goes on from a copy of itself in the temporary folder: wait until either the
# running copy has ended or the uninstaller has finished without ending it (it removes itself last).
while kill -0 "$holder_pid" 2>/dev/null && [ -e "$install_dir/Uninstall.exe" ]; do sleep 0.2; done
if kill -0 "$holder_pid" 2>/dev/null; then
  fail "the uninstaller did not end the running copy"
  wineserver -k  # every process of the prefix, the stand-in among them
fi
wait "$holder_pid" || fail "the running copy ended with an error"
grep -q quit "$work/holder.out" || fail "the running copy's Quit item did not run"
settle

[ -e "$install_dir" ] && fail "left behind: $(cd "$install_dir" && find . | tr '\n' ' ')"
[ -e "$shortcut" ] && fail "the Start menu shortcut is still there"
win reg query "$uninstall_key" >/dev/null 2>&1 && fail "the uninstall key is still there"
[ -n "$(reg_value "$run_key" Vellowen)" ] && fail "the Run value is still there"
cmp -s "$work/config.json" "$roaming_dir/Vellowen/config.json" || fail "config.json was not left whole"
cmp -s "$work/state.db" "$local_dir/Vellowen/state.db" || fail "state.db was not left whole"
[ -f "$local_dir/Vellowen/logs/vellowen.log" ] || fail "the log was removed"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "installer: installed, answered --version ($answered), ended the running copy, uninstalled; configuration and state kept"
