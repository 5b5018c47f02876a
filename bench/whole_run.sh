#!/usr/bin/env bash
# Whole-run benchmark: runs the four example scenes, each as a process of its
# own, and prints per example the wall time and the peak resident memory of
# the simulator (median and range over the repeated runs). With --vs a second
# simulator executable runs the same inputs in turn with the first (A B A B
# ...), so that both see the same machine load; the table then shows both
# side by side with the ratio of the medians, and whether the two result
# files are byte-identical.
#
#   bench/whole_run.sh [-n RUNS] [-t THREADS] [--vs OTHER_EXECUTABLE] [EXECUTABLE]
#
#   EXECUTABLE   the simulator to time (default build/src/kiro_simulator/kiro_simulator)
#   -n RUNS      timed runs of each example and executable (default 3)
#   -t THREADS   OMP_NUM_THREADS for every run (default: the environment's)
#   --vs OTHER   a second simulator executable, timed side by side
#   -e NAMES     the examples to run, comma-separated (default all four)
#
# The examples are the build's own (build/example_data/inputs, written by
# the default build); each run writes its result into a temporary folder
# that is removed at the end. Needs GNU time (/usr/bin/time).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
threads=""
other=""
examples="land_seg4,ocean_seg4,ocean_swir,ocean_raman"
exe=build/src/kiro_simulator/kiro_simulator
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs=$2; shift 2 ;;
    -t) threads=$2; shift 2 ;;
    --vs) other=$2; shift 2 ;;
    -e) examples=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "whole_run.sh: unknown option $1" >&2; exit 2 ;;
    *) exe=$1; shift ;;
  esac
done
inputs=build/example_data/inputs
[ -x /usr/bin/time ] || { echo "whole_run.sh: needs GNU time (/usr/bin/time)" >&2; exit 2; }
[ -d "$inputs" ] || { echo "whole_run.sh: no example inputs in $inputs (build the project first)" >&2; exit 2; }
executables=("$exe")
if [ -n "$other" ]; then executables+=("$other"); fi
for x in "${executables[@]}"; do
  [ -x "$x" ] || { echo "whole_run.sh: $x is not an executable" >&2; exit 2; }
done
case "$runs" in ''|*[!0-9]*|0) echo "whole_run.sh: -n takes a positive count" >&2; exit 2 ;; esac
if [ -n "$threads" ]; then export OMP_NUM_THREADS=$threads; fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/whole_run.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# One run of executable $1 ("a" or "b" in $2) on example $3, run $4: appends
# "wall_s peak_kB" to $tmp/$3.$2 and keeps the result file of the first run.
run_one() {
  local exe=$1 tag=$2 name=$3 k=$4
  local input="$tmp/$name.$tag.inp" out="$tmp/$name.$tag.$k.h5"
  # The example input names its result file on its last line.
  sed "\$s#.*#$out#" "$inputs/$name.inp" > "$input"
  if ! /usr/bin/time -f "%e %M" -o "$tmp/time" "$exe" "$input" > "$tmp/$name.$tag.log" 2>&1; then
    echo "whole_run.sh: $name failed with $exe (log: $(tail -1 "$tmp/$name.$tag.log"))" >&2
    exit 1
  fi
  tail -1 "$tmp/time" >> "$tmp/$name.$tag"
  if [ "$k" = 1 ]; then mv "$out" "$tmp/$name.$tag.h5"; else rm -f "$out"; fi
}

# "median min max" of column $2 of file $1.
stats() {
  awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '
    { v[NR] = $1 }
    END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'
}

echo "whole-run benchmark: $runs run(s) per example, OMP_NUM_THREADS=${OMP_NUM_THREADS:-unset}, load:$(uptime | sed 's/.*load average//')"
echo "A: $exe"
[ -n "$other" ] && echo "B: $other"
if [ -z "$other" ]; then
  printf "%-12s %24s %26s\n" example "wall s (median min-max)" "peak MB (median min-max)"
else
  printf "%-12s %20s %20s %7s %10s %10s %7s  %s\n" example "A wall s (min-max)" "B wall s (min-max)" "A/B" \
    "A peak MB" "B peak MB" "A/B" "results"
fi
for name in ${examples//,/ }; do
  [ -f "$inputs/$name.inp" ] || { echo "whole_run.sh: no example $name" >&2; exit 2; }
  for k in $(seq 1 "$runs"); do
    run_one "$exe" a "$name" "$k"
    if [ -n "$other" ]; then run_one "$other" b "$name" "$k"; fi
  done
  read -r wa wa0 wa1 < <(stats "$tmp/$name.a" 1)
  read -r ma ma0 ma1 < <(stats "$tmp/$name.a" 2)
  if [ -z "$other" ]; then
    awk -v n="$name" -v w="$wa" -v w0="$wa0" -v w1="$wa1" -v m="$ma" -v m0="$ma0" -v m1="$ma1" 'BEGIN {
      printf "%-12s %8.2f (%6.2f-%6.2f) %9.1f (%6.1f-%6.1f)\n", n, w, w0, w1, m / 1024, m0 / 1024, m1 / 1024 }'
  else
    read -r wb wb0 wb1 < <(stats "$tmp/$name.b" 1)
    read -r mb _ _ < <(stats "$tmp/$name.b" 2)
    same=$(cmp -s "$tmp/$name.a.h5" "$tmp/$name.b.h5" && echo identical || echo DIFFERENT)
    awk -v n="$name" -v wa="$wa" -v wa0="$wa0" -v wa1="$wa1" -v wb="$wb" -v wb0="$wb0" -v wb1="$wb1" \
        -v ma="$ma" -v mb="$mb" -v s="$same" 'BEGIN {
      printf "%-12s %6.2f (%5.2f-%5.2f) %6.2f (%5.2f-%5.2f) %7.3f %10.1f %10.1f %7.3f  %s\n",
             n, wa, wa0, wa1, wb, wb0, wb1, wa / wb, ma / 1024, mb / 1024, ma / mb, s }'
  fi
done
