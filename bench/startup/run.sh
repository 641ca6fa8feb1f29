#!/usr/bin/env bash
# Start-up and memory against a bare WebKitGTK window, in one desktop session:
# a window built with the shell against the bare window on the same small
# page, and the real vanto-ai on its start page against the bare window on
# that start page (the program's files, policy and init script). The four run
# in turn; each
# run is timed from just before its start to its first page's load-finished,
# then the proportional set size (PSS) of its process tree (the program and
# the web engine's processes) is summed after two seconds at rest. Also the
# size of the stripped vanto-ai executable.
#
# usage: bench/startup/run.sh [BUILD_DIR] [RUNS]   (defaults: build/release 10)
# Build first: cmake --preset release && cmake --build build/release -j3 \
#   --target bench_startup_shell bench_startup_bare bench_load_probe vanto-ai
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/release}
runs=${2:-10}
[[ "$build" = /* ]] || build="$root/$build"

if [[ -z "${VANTO_SESSION_ID:-}" ]]; then
  exec "$root/tests/with-desktop-session" "$0" "$build" "$runs"
fi

for file in bench_startup_shell bench_startup_bare bench_load_probe.so vanto-ai; do
  [[ -e "$build/$file" ]] || { echo "run.sh: $build/$file is missing; build it first" >&2; exit 2; }
done

# Every descendant of a process, the process included.
tree() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do tree "$child"; done
}

tree_pss_kib() {
  local total=0 pid pss
  for pid in $(tree "$1"); do
    pss=$(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup 2>/dev/null || true)
    total=$((total + ${pss:-0}))
  done
  echo "$total"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The program's start page stays on its "can't be reached" state: the web app
# URL points at a closed port, so nothing but the start page is measured.
# Each replaces the background shell it is started in, so that the pid the run
# holds is the program's own and ending it ends the program (a vanto-ai left
# running would take the next start's place: one runs per desktop session).
start_program() {
  case $1 in
    shell) exec "$build/bench_startup_shell" ;;
    bare) exec "$build/bench_startup_bare" ;;
    bare-start) exec "$build/bench_startup_bare" --start-page ;;
    program) LD_PRELOAD="$build/bench_load_probe.so" VANTO_AI_URL=http://127.0.0.1:9/ \
      VANTO_AUTH_URL=http://127.0.0.1:9/ VANTO_UPDATES_URL=http://127.0.0.1:9/ exec "$build/vanto-ai" ;;
  esac
}

# Prints "{microseconds to load-finished} {KiB PSS at rest}".
run_one() {
  local which=$1 out="$work/out" start pid loaded="" waited=0
  : >"$out"
  start=$(date +%s%N)
  ASAN_OPTIONS=detect_leaks=0 start_program "$which" >"$out" 2>/dev/null &
  pid=$!
  while [[ -z "$loaded" && $waited -lt 3000 ]]; do
    loaded=$(awk '/^LOADED/ {print $2; exit}' "$out")
    [[ -n "$loaded" ]] || { sleep 0.01; waited=$((waited + 1)); }
  done
  if [[ -z "$loaded" ]]; then
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
    echo "run.sh: $which did not finish loading in 30 s" >&2
    return 1
  fi
  sleep 2
  local pss pids
  pss=$(tree_pss_kib "$pid")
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
  echo "$(((loaded - start) / 1000)) $pss"
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
fastest() { sort -n | head -1; }

programs=(shell bare program bare-start)
for p in "${programs[@]}"; do : >"$work/$p"; done
# One warm-up run of each, not counted (first use of the font and shader caches).
for p in "${programs[@]}"; do run_one "$p" >/dev/null; done
for i in $(seq "$runs"); do
  # Rotate the order, so none always follows the same one.
  for k in 0 1 2 3; do
    p=${programs[$(((i + k) % 4))]}
    run_one "$p" >>"$work/$p"
  done
done

if [[ -n "${VERBOSE:-}" ]]; then
  for p in "${programs[@]}"; do echo "$p runs (us KiB):"; cat "$work/$p"; done
fi
declare -A us kib least
for p in "${programs[@]}"; do
  us[$p]=$(cut -d' ' -f1 "$work/$p" | median)
  least[$p]=$(cut -d' ' -f1 "$work/$p" | fastest)
  kib[$p]=$(cut -d' ' -f2 "$work/$p" | median)
done
ms() { awk "BEGIN{printf \"%.1f\", $1/1000}"; }
mib() { awk "BEGIN{printf \"%.1f\", $1/1024}"; }
ratio() { awk "BEGIN{printf \"%.3f\", $1/$2}"; }
echo "runs: $runs of each, in rotating order"
echo "start to load-finished, median (goal: ratio <= 1.10):"
echo "  start page: vanto-ai $(ms "${us[program]}") ms, bare $(ms "${us[bare-start]}") ms, ratio $(ratio "${us[program]}" "${us[bare-start]}")"
echo "  small page: shell $(ms "${us[shell]}") ms, bare $(ms "${us[bare]}") ms, ratio $(ratio "${us[shell]}" "${us[bare]}")"
# On a busy machine single runs spread widely; the fastest run of each shows
# the cost of the program itself with the least waiting for the processor.
echo "start to load-finished, fastest run:"
echo "  start page: vanto-ai $(ms "${least[program]}") ms, bare $(ms "${least[bare-start]}") ms, ratio $(ratio "${least[program]}" "${least[bare-start]}")"
echo "  small page: shell $(ms "${least[shell]}") ms, bare $(ms "${least[bare]}") ms, ratio $(ratio "${least[shell]}" "${least[bare]}")"
echo "PSS of the process tree at rest, median (goal: ratio <= 1.10):"
echo "  start page: vanto-ai $(mib "${kib[program]}") MiB, bare $(mib "${kib[bare-start]}") MiB, ratio $(ratio "${kib[program]}" "${kib[bare-start]}")"
echo "  small page: shell $(mib "${kib[shell]}") MiB, bare $(mib "${kib[bare]}") MiB, ratio $(ratio "${kib[shell]}" "${kib[bare]}")"
strip -o "$work/vanto-ai.stripped" "$build/vanto-ai"
echo "stripped vanto-ai executable: $(stat -c %s "$work/vanto-ai.stripped") bytes ($(mib $(( $(stat -c %s "$work/vanto-ai.stripped") / 1024 ))) MiB)"
