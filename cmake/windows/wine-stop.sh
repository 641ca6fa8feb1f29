#!/bin/sh
# Stops the wine session of one prefix (never wine processes by name).
# Usage: wine-stop.sh PREFIX
WINEPREFIX=$1 HOME="$1.home" /usr/lib/wine/wineserver64 -k 2>/dev/null || true
WINEPREFIX=$1 HOME="$1.home" /usr/lib/wine/wineserver64 -w 2>/dev/null || true
