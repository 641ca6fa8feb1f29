#!/bin/sh
# Runs a Windows .exe under wine, headless: the emulator of the Windows build's
# tests. Usage: wine-emulator.sh PREFIX PROGRAM.exe [ARGUMENTS...]
# The prefix is the build's own; its HOME is kept apart, because a new prefix
# links the user's Desktop, Documents, Downloads and so on to $HOME.
set -e
WINEPREFIX=$1
shift
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
if [ ! -x /usr/lib/wine/wine64 ] || [ ! -x /usr/lib/wine/wineserver64 ]; then
  echo "wine-emulator.sh: wine64 is not installed (scripts/install-deps installs it)" >&2
  exit 127
fi
# Console programs need no display; on a desktop, wine would otherwise open
# its own windows there.
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX.home"
export HOME="$WINEPREFIX.home"
# One wine session stays up, its processes' standard streams on /dev/null:
# otherwise the wine server and its service processes inherit ctest's output
# pipe and every test seems to run about 3 s longer. It ends by itself 30 s
# after its last client, or when the tests' clean-up stops it. The server
# answers 2 when it already runs: its session is up (or coming up) then.
if /usr/lib/wine/wineserver64 -p30 </dev/null >/dev/null 2>&1; then
  /usr/lib/wine/wine64 cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
fi
exec /usr/lib/wine/wine64 "$@"
