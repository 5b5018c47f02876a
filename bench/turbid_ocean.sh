#!/usr/bin/env bash
# The turbid ocean scene, whose run is mostly the Mie integrals of the
# water's particles: the ocean example (ocean_seg4.inp) switched to ocean
# model 2, phytoplankton and mineral particles, 10 g m-3 of sediment. Over
# the 345 bands of the instruments the Mie integrals of both particle kinds
# take minutes on one thread; the four bands of the run's solver calls take
# seconds.
#
# Times the simulator on that scene at each thread count (OMP_NUM_THREADS),
# in rounds that alternate the executables and the thread counts, and
# prints per executable and thread count the median (and range) of the whole
# run's wall time and of its particle-optics step (the log's
# "Particle_PHMX_Assign elapsed time", the Mie integrals and the
# truncation of the aerosol files' matrices), with the 1-minute load
# average of the machine before each run. Every result file is compared
# with the first one, byte for byte: they must be the same for every
# executable and every thread count.
#
#   bench/turbid_ocean.sh [-n RUNS] [-t "1 4 8"] [-k DIR] EXECUTABLE [OTHER_EXECUTABLE]
#
#   EXECUTABLE   the simulator to time (e.g. build/src/kiro_simulator/kiro_simulator)
#   OTHER        a second simulator, timed in turn with the first (A B A B ...)
#   -n RUNS      timed runs of each executable and thread count (default 3)
#   -t COUNTS    the thread counts, blank-separated (default "1 4 8")
#   -k DIR       keep the inputs, logs and result files in DIR (default: a
#                temporary folder, removed at the end)
#
# The thread counts take their helpers as a run does, from the cores the
# rest of the machine leaves free; VRT_HELPERS_ALWAYS=1 in the environment
# makes every helper run bands whatever the load (for the figures of the
# threads' own speed on a loaded machine).
#
# The inputs come from the build's example data (build/example_data/inputs,
# written by the default build). Needs GNU time (/usr/bin/time) and cmp.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
counts="1 4 8"
keep=""
executables=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs=$2; shift 2 ;;
    -t) counts=$2; shift 2 ;;
    -k) keep=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "turbid_ocean.sh: unknown option $1" >&2; exit 2 ;;
    *) executables+=("$1"); shift ;;
  esac
done
example=build/example_data/inputs/ocean_seg4.inp
[ -x /usr/bin/time ] || { echo "turbid_ocean.sh: needs GNU time (/usr/bin/time)" >&2; exit 2; }
[ -f "$example" ] || { echo "turbid_ocean.sh: no $example (build the project first)" >&2; exit 2; }
case ${#executables[@]} in
  1|2) ;;
  *) echo "turbid_ocean.sh: give one or two simulator executables (-h for help)" >&2; exit 2 ;;
esac
for x in "${executables[@]}"; do
  [ -x "$x" ] || { echo "turbid_ocean.sh: $x is not an executable" >&2; exit 2; }
done
case "$runs" in ''|*[!0-9]*|0) echo "turbid_ocean.sh: -n takes a positive count" >&2; exit 2 ;; esac
for t in $counts; do
  case "$t" in ''|*[!0-9]*|0) echo "turbid_ocean.sh: -t takes positive thread counts" >&2; exit 2 ;; esac
done

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  dir=$(cd "$keep" && pwd)
else
  dir=$(mktemp -d "${TMPDIR:-/tmp}/turbid_ocean.XXXXXX")
  trap 'rm -rf "$dir"' EXIT
fi

# The scene: line 13 the ocean model (2), line 21 the sediment concentration
# (10 g m-3); the last line names the result file.
scene_input() {
  sed -e '13s/^[^ ,/]*/2/' -e '21s/^[^ ,/]*/10.0/' -e "\$s#.*#$2#" "$example" > "$1"
}

# One run of executable index $1 at $2 threads, round $3: appends
# "wall_s particle_s load" to $dir/times.$1.$2.
run_one() {
  local e=$1 t=$2 k=$3
  local tag="x$e.t$t.r$k"
  local input="$dir/$tag.inp" out="$dir/$tag.h5" log="$dir/$tag.log"
  scene_input "$input" "$out"
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  if ! OMP_NUM_THREADS=$t /usr/bin/time -f '%e' -o "$dir/$tag.time" \
      "${executables[$e]}" "$input" > "$log" 2>&1; then
    echo "turbid_ocean.sh: ${executables[$e]} failed at $t threads (log $log)" >&2
    exit 1
  fi
  local particle
  particle=$(sed -n 's/^Particle_PHMX_Assign elapsed time = *//p' "$log" | head -1)
  [ -n "$particle" ] || { echo "turbid_ocean.sh: no particle-optics timing in $log" >&2; exit 1; }
  echo "$(cat "$dir/$tag.time") $particle $load" >> "$dir/times.$e.$t"
  if [ -z "${first_result:-}" ]; then
    first_result=$out
  elif ! cmp -s "$first_result" "$out"; then
    echo "turbid_ocean.sh: $out differs from $first_result" >&2
    exit 1
  fi
  [ -n "$keep" ] || rm -f "$out"
  printf '  round %d, %d thread(s), %s: %s s (particle optics %s s), load %s\n' \
    "$k" "$t" "${executables[$e]}" "$(cat "$dir/$tag.time")" "$particle" "$load"
}

# Median and range of column $2 of file $1.
stats() {
  cut -d' ' -f"$2" "$1" | sort -g | awk '{v[NR] = $1} END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
    printf "%8.1f (%.1f-%.1f)", m, v[1], v[NR]}'
}

echo "turbid ocean scene (ocean model 2, sediment 10 g m-3), $runs run(s) per executable and thread count"
first_result=""
for k in $(seq 1 "$runs"); do
  for t in $counts; do
    for e in "${!executables[@]}"; do run_one "$e" "$t" "$k"; done
  done
done
echo "every result file is the same bytes as the first"
printf '%-8s %-44s %-22s %-22s %s\n' threads executable "whole run (s)" "particle optics (s)" "load before"
for t in $counts; do
  for e in "${!executables[@]}"; do
    f="$dir/times.$e.$t"
    printf '%-8s %-44s %-22s %-22s %s\n' "$t" "${executables[$e]}" "$(stats "$f" 1)" \
      "$(stats "$f" 2)" "$(cut -d' ' -f3 "$f" | tr '\n' ' ')"
  done
done
