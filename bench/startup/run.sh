#!/usr/bin/env bash
# Start-up and memory of a window built with the shell against a bare WebKitGTK
# window loading the same page. Both programs run alternately in one desktop
# session; each run is timed from just before its start to the page's
# load-finished, then the resident memory of its process tree (the program and
# the web engine's processes) is summed after two seconds at rest.
#
# usage: bench/startup/run.sh [BUILD_DIR] [RUNS]   (defaults: build/release 12)
# Build first: cmake --preset release && cmake --build build/release -j3 \
#                --target bench_startup_shell bench_startup_bare
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/release}
runs=${2:-12}
[[ "$build" = /* ]] || build="$root/$build"

if [[ -z "${VANTO_SESSION_ID:-}" ]]; then
  exec "$root/tests/with-desktop-session" "$0" "$build" "$runs"
fi

for exe in bench_startup_shell bench_startup_bare; do
  [[ -x "$build/$exe" ]] || { echo "run.sh: $build/$exe is missing; build it first" >&2; exit 2; }
done

# Every descendant of a process, the process included.
tree() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do tree "$child"; done
}

tree_rss_kib() {
  local total=0 pid rss
  for pid in $(tree "$1"); do
    rss=$(awk '/^VmRSS:/ {print $2}' /proc/"$pid"/status 2>/dev/null || true)
    total=$((total + ${rss:-0}))
  done
  echo "$total"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints "{microseconds to load-finished} {KiB resident at rest}".
run_one() {
  local exe=$1 out="$work/out" start pid loaded="" waited=0
  : >"$out"
  start=$(date +%s%N)
  ASAN_OPTIONS=detect_leaks=0 "$build/$exe" >"$out" 2>/dev/null &
  pid=$!
  while [[ -z "$loaded" && $waited -lt 3000 ]]; do
    loaded=$(awk '/^LOADED/ {print $2; exit}' "$out")
    [[ -n "$loaded" ]] || { sleep 0.01; waited=$((waited + 1)); }
  done
  if [[ -z "$loaded" ]]; then
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
    echo "run.sh: $exe did not finish loading in 30 s" >&2
    return 1
  fi
  sleep 2
  local rss
  rss=$(tree_rss_kib "$pid")
  local pids
  pids=$(tree "$pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # Let the engine's processes end before the next run starts.
  for _ in $(seq 50); do
    local alive=0 p
    for p in $pids; do [[ -d /proc/$p ]] && alive=1; done
    [[ $alive -eq 0 ]] && break
    sleep 0.05
  done
  echo "$(((loaded - start) / 1000)) $rss"
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

: >"$work/shell"; : >"$work/bare"
# One warm-up run of each, not counted (first use of the font and shader caches).
run_one bench_startup_shell >/dev/null
run_one bench_startup_bare >/dev/null
for i in $(seq "$runs"); do
  # Alternate which goes first, so neither always follows the other.
  if (( i % 2 )); then
    run_one bench_startup_shell >>"$work/shell"; run_one bench_startup_bare >>"$work/bare"
  else
    run_one bench_startup_bare >>"$work/bare"; run_one bench_startup_shell >>"$work/shell"
  fi
done

[[ -n "${VERBOSE:-}" ]] && { echo "shell runs (us KiB):"; cat "$work/shell"; echo "bare runs:"; cat "$work/bare"; }
shell_us=$(cut -d' ' -f1 "$work/shell" | median)
bare_us=$(cut -d' ' -f1 "$work/bare" | median)
shell_kib=$(cut -d' ' -f2 "$work/shell" | median)
bare_kib=$(cut -d' ' -f2 "$work/bare" | median)
echo "runs: $runs each, alternating"
echo "start to load-finished, median: shell $(awk "BEGIN{printf \"%.1f\", $shell_us/1000}") ms, bare $(awk "BEGIN{printf \"%.1f\", $bare_us/1000}") ms, ratio $(awk "BEGIN{printf \"%.3f\", $shell_us/$bare_us}")"
echo "resident memory of the process tree at rest, median: shell $(awk "BEGIN{printf \"%.1f\", $shell_kib/1024}") MiB, bare $(awk "BEGIN{printf \"%.1f\", $bare_kib/1024}") MiB, ratio $(awk "BEGIN{printf \"%.3f\", $shell_kib/$bare_kib}")"
