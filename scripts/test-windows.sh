#!/usr/bin/env bash
# Builds the Windows target and runs its tests under Wine, headless, in a Wine prefix of its own
# outside the tree (made on first use). Exits non-zero on any failure; ends with ctest's summary.
#   scripts/test-windows.sh [ctest arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build-windows}

"$root/scripts/build-windows.sh"

export WINEDEBUG=-all
export WINEARCH=win64
export WINEPREFIX=${OSTREL_WINEPREFIX:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/ostrel-wine}
# No display: Wine must not try to open windows or ask to install its Mono and Gecko add-ons.
unset DISPLAY WAYLAND_DISPLAY
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: making the Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
  [ -f "$WINEPREFIX/system.reg" ] || { echo "test-windows: Wine could not make its prefix" >&2; exit 1; }
fi

status=0
(cd "$build_dir" && ctest -j "${JOBS:-4}" --output-on-failure -LE slow "$@") || status=$?
wineserver -k 2>/dev/null || true
exit $status
