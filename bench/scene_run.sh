#!/usr/bin/env bash
# Whole-process benchmark of the scene program: runs vrt_scene on each scene,
# each run a process of its own, and prints per scene the median wall time,
# minor page faults and peak resident memory over the runs (GNU time's
# accounting of the finished process; the wall time is read around it, so it
# includes the start of GNU time itself, the same for every executable). With
# --vs a second vrt_scene executable runs the same scenes in turn with the
# first (A B A B ...), so that both see the same machine load; the table then
# shows both side by side with the ratios of the medians, and whether the two
# printed fields (every line of standard output but the comments) are
# identical; the solver's timing line goes to standard error.
#
#   bench/scene_run.sh [-n RUNS] [-t THREADS] [--vs OTHER_EXECUTABLE] [EXECUTABLE] [SCENE ...]
#
#   EXECUTABLE   the scene program to time (default build/tools/vrt_scene)
#   SCENE        scene files (default bench/scenes/rayleigh_aerosol_23_layers.scene)
#   -n RUNS      timed runs of each scene and executable (default 11)
#   -t THREADS   OMP_NUM_THREADS for every run (default: the environment's)
#   --vs OTHER   a second scene program, timed side by side
#
# One untimed run of each executable and scene comes first (it loads the
# files into the page cache). Needs GNU time (/usr/bin/time).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=11
threads=""
other=""
exe=build/tools/vrt_scene
scenes=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs=$2; shift 2 ;;
    -t) threads=$2; shift 2 ;;
    --vs) other=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "scene_run.sh: unknown option $1" >&2; exit 2 ;;
    *.scene) scenes+=("$1"); shift ;;
    *) exe=$1; shift ;;
  esac
done
[ ${#scenes[@]} -gt 0 ] || scenes=(bench/scenes/rayleigh_aerosol_23_layers.scene)
[ -x /usr/bin/time ] || { echo "scene_run.sh: needs GNU time (/usr/bin/time)" >&2; exit 2; }
executables=("$exe")
if [ -n "$other" ]; then executables+=("$other"); fi
for x in "${executables[@]}"; do
  [ -x "$x" ] || { echo "scene_run.sh: $x is not an executable" >&2; exit 2; }
done
for s in "${scenes[@]}"; do
  [ -f "$s" ] || { echo "scene_run.sh: no scene $s" >&2; exit 2; }
done
case "$runs" in ''|*[!0-9]*|0) echo "scene_run.sh: -n takes a positive count" >&2; exit 2 ;; esac
if [ -n "$threads" ]; then export OMP_NUM_THREADS=$threads; fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/scene_run.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# One run of executable $1 ("a" or "b" in $2) on scene $3 (index $4):
# appends "wall_ms faults peak_kB" to $tmp/$4.$2 and keeps the printed field.
run_one() {
  local exe=$1 tag=$2 scene=$3 k=$4
  local t0 t1
  t0=$EPOCHREALTIME
  if ! /usr/bin/time -f "%R %M" -o "$tmp/time" "$exe" "$scene" > "$tmp/$k.$tag.out" 2> "$tmp/$k.$tag.err"; then
    echo "scene_run.sh: $scene failed with $exe ($(tail -1 "$tmp/$k.$tag.out"))" >&2
    exit 1
  fi
  t1=$EPOCHREALTIME
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) * 1000 }') $(tail -1 "$tmp/time")" >> "$tmp/$k.$tag"
}

# "median" of column $2 of file $1.
median() {
  awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '
    { v[NR] = $1 }
    END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "scene benchmark: $runs run(s) per scene, OMP_NUM_THREADS=${OMP_NUM_THREADS:-unset}, load:$(uptime | sed 's/.*load average//')"
echo "A: $exe"
[ -n "$other" ] && echo "B: $other"
if [ -z "$other" ]; then
  printf "%-36s %10s %8s %9s\n" scene "wall ms" faults "peak MB"
else
  printf "%-36s %9s %9s %6s %8s %8s %6s %8s %8s %6s  %s\n" scene "A wall ms" "B wall ms" "A/B" \
    "A faults" "B faults" "A/B" "A MB" "B MB" "A/B" "field"
fi
k=0
for scene in "${scenes[@]}"; do
  k=$((k + 1))
  for x in "${executables[@]}"; do "$x" "$scene" > /dev/null 2>&1 || true; done
  for _ in $(seq 1 "$runs"); do
    run_one "$exe" a "$scene" "$k"
    if [ -n "$other" ]; then run_one "$other" b "$scene" "$k"; fi
  done
  name=$(basename "$scene")
  wa=$(median "$tmp/$k.a" 1); fa=$(median "$tmp/$k.a" 2); ma=$(median "$tmp/$k.a" 3)
  if [ -z "$other" ]; then
    awk -v n="$name" -v w="$wa" -v f="$fa" -v m="$ma" 'BEGIN {
      printf "%-36s %10.1f %8d %9.1f\n", n, w, f, m / 1024 }'
  else
    wb=$(median "$tmp/$k.b" 1); fb=$(median "$tmp/$k.b" 2); mb=$(median "$tmp/$k.b" 3)
    same=$(cmp -s <(grep -v '^#' "$tmp/$k.a.out") <(grep -v '^#' "$tmp/$k.b.out") && echo identical || echo DIFFERENT)
    awk -v n="$name" -v wa="$wa" -v wb="$wb" -v fa="$fa" -v fb="$fb" -v ma="$ma" -v mb="$mb" -v s="$same" 'BEGIN {
      printf "%-36s %9.1f %9.1f %6.3f %8d %8d %6.3f %8.1f %8.1f %6.3f  %s\n",
             n, wa, wb, wa / wb, fa, fb, fa / fb, ma / 1024, mb / 1024, ma / mb, s }'
  fi
done
