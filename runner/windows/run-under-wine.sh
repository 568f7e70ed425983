#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, in a prefix of its own (created on first use).
#   run-under-wine.sh WINE64 PREFIX PROGRAM.exe [args...]
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: run-under-wine.sh WINE64 PREFIX PROGRAM.exe [args...]" >&2; exit 2; }
wine=$1 prefix=$2
shift 2
[ -x "$wine" ] || { echo "run-under-wine: no Wine loader at $wine (scripts/install-deps installs wine64)" >&2; exit 1; }
[ -f "$1" ] || { echo "run-under-wine: $1 was not built" >&2; exit 1; }
wineserver=$(dirname "$wine")/wineserver

export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installer dialogs, and no display unless ZORV_WINE_DISPLAY=1 asks to keep the
# (private) X server the test runs on.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
[ "${ZORV_WINE_DISPLAY:-}" = 1 ] || unset DISPLAY

mkdir -p "$(dirname "$prefix")"
# One user of the prefix at a time; a second run waits.
exec 9>"$prefix.lock"
flock 9

if [ ! -f "$prefix/system.reg" ]; then
  echo "run-under-wine: creating the Wine prefix $prefix" >&2
  "$wine" wineboot --init >/dev/null 2>&1 || true
  "$wineserver" -w
  [ -f "$prefix/system.reg" ] || { echo "run-under-wine: wineboot could not create $prefix" >&2; exit 1; }
fi

# Windows need a graphics driver; headless, that is Wine's null driver (set once per prefix,
# before the first program that makes a window).
# A run that keeps its X server (ZORV_WINE_DISPLAY=1) uses a prefix of its own with the X11 driver.
if [ "${ZORV_WINE_DISPLAY:-}" != 1 ] && ! grep -q '"Graphics"="null"' "$prefix/user.reg" 2>/dev/null; then
  "$wine" reg add 'HKEY_CURRENT_USER\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
  "$wineserver" -w
fi

set +e
"$wine" "$@"
rc=$?
# Let the wineserver write the registry (the Credential Manager lives there) and exit, so it
# holds no output pipe of ctest's.
"$wineserver" -w
exit $rc
