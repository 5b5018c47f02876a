#!/usr/bin/env bash
# Thread-count benchmark: runs one example of the simulator, or one scene of
# the scene program, on 1, 2, 4 and 8 threads (OMP_NUM_THREADS), each run a
# process of its own, and prints the median wall time per thread count and
# its ratio to one thread. Every round runs the four thread counts in a
# shuffled order, so that a drift of the machine's speed, or a position in
# the round that happens to run slow, falls on every count alike. With
# --control every run takes one thread, in the same schedule: the ratios
# then show what the schedule alone gives on this machine, the spread
# against which the real ratios are read.
#
#   bench/thread_counts.sh [-n ROUNDS] [--control] [--seed S] EXAMPLE|SCENE [EXECUTABLE]
#
#   EXAMPLE      an example name of build/example_data/inputs (land_seg4, ...),
#                run with the simulator (default build/src/kiro_simulator/kiro_simulator)
#   SCENE        a scene file (ending in .scene), run with the scene program
#                (default build/tools/vrt_scene)
#   -n ROUNDS    rounds of the four thread counts (default 10)
#   --control    one thread in every slot of the schedule
#   --seed S     the seed of the shuffled schedule (default 1)
#
# The result files of an example are written into a temporary folder that
# is removed at the end. To measure under load, start e.g. 8 background
# `sh -c 'while :; do :; done'` processes first.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=10
control=0
seed=1
target=""
exe=""
while [ $# -gt 0 ]; do
  case "$1" in
    -n) rounds=$2; shift 2 ;;
    --control) control=1; shift ;;
    --seed) seed=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "thread_counts.sh: unknown option $1" >&2; exit 2 ;;
    *) if [ -z "$target" ]; then target=$1; else exe=$1; fi; shift ;;
  esac
done
[ -n "$target" ] || { echo "thread_counts.sh: name an example or a scene file (-h for help)" >&2; exit 2; }
case "$rounds" in ''|*[!0-9]*|0) echo "thread_counts.sh: -n takes a positive count" >&2; exit 2 ;; esac
case "$seed" in ''|*[!0-9]*) echo "thread_counts.sh: --seed takes a number" >&2; exit 2 ;; esac

tmp=$(mktemp -d "${TMPDIR:-/tmp}/thread_counts.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

if [[ "$target" == *.scene ]]; then
  [ -f "$target" ] || { echo "thread_counts.sh: no scene $target" >&2; exit 2; }
  exe=${exe:-build/tools/vrt_scene}
  args=("$target")
  unit=ms
  scale=1000
else
  inputs=build/example_data/inputs
  [ -f "$inputs/$target.inp" ] || { echo "thread_counts.sh: no example $target in $inputs" >&2; exit 2; }
  exe=${exe:-build/src/kiro_simulator/kiro_simulator}
  # The example input names its result file on its last line.
  sed "\$s#.*#$tmp/result.h5#" "$inputs/$target.inp" > "$tmp/input.inp"
  args=("$tmp/input.inp")
  unit=s
  scale=1
fi
[ -x "$exe" ] || { echo "thread_counts.sh: $exe is not an executable" >&2; exit 2; }

# One run on $1 threads (one with --control): appends the wall time to
# $tmp/t$1.
run_one() {
  local t=$1 t0 t1
  rm -f "$tmp/result.h5"
  t0=$EPOCHREALTIME
  if ! OMP_NUM_THREADS=$([ "$control" = 1 ] && echo 1 || echo "$t") "$exe" "${args[@]}" \
      > "$tmp/log" 2>&1; then
    echo "thread_counts.sh: $target failed with $exe on $t threads ($(tail -1 "$tmp/log"))" >&2
    exit 1
  fi
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" -v s="$scale" 'BEGIN { printf "%.6f\n", (b - a) * s }' >> "$tmp/t$t"
}

median() {
  sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The first run loads the files into the page cache; it is not timed.
OMP_NUM_THREADS=1 "$exe" "${args[@]}" > /dev/null 2>&1 || true
rm -f "$tmp/result.h5"

echo "thread-count benchmark: $target, $rounds round(s), $([ "$control" = 1 ] && echo "control (one thread everywhere)" || echo "1, 2, 4 and 8 threads"), load:$(uptime | sed 's/.*load average//')"
echo "executable: $exe"
for r in $(seq 1 "$rounds"); do
  for t in $(printf '1\n2\n4\n8\n' | shuf --random-source=<(yes "$seed.$r")); do run_one "$t"; done
done
m1=$(median "$tmp/t1")
printf "%8s %12s %8s\n" threads "median $unit" ratio
for t in 1 2 4 8; do
  m=$(median "$tmp/t$t")
  awk -v t="$t" -v m="$m" -v m1="$m1" 'BEGIN { printf "%8d %12.3f %8.3f\n", t, m, m / m1 }'
done
