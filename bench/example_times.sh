#!/usr/bin/env bash
# Example-times benchmark: runs the simulator on the four example inputs,
# each run a process of its own, on one thread and on every core
# (OMP_NUM_THREADS), and writes the table of their median wall times, their
# solver calls and their median peak resident memory on one thread into the
# README, between the lines
#
#   <!-- example times: written by bench/example_times.sh -->
#   <!-- end of the example times -->
#
# replacing what stood between them; the table names the machine (processor,
# cores, memory), the load average while it ran, the date, the executable
# and the number of runs. With --print the table goes to standard output
# and the README is left alone.
#
#   bench/example_times.sh [-n RUNS] [-t THREADS] [--print] [EXECUTABLE]
#
#   EXECUTABLE   the simulator to time (default build/src/kiro_simulator/kiro_simulator)
#   -n RUNS      timed runs per example and thread count (default 5)
#   -t THREADS   the thread count of the second column (default: every core, nproc)
#   --print      print the table instead of writing it into README.md
#
# The runs of one example alternate (1, THREADS, 1, THREADS, ...), so that a
# drift of the machine's speed falls on both columns alike; an untimed run of
# each example comes first, so that the files it reads are in the page cache
# for every timed run. The examples are the build's own
# (build/example_data/inputs, written by the default build); every result
# file goes into a temporary folder that is removed at the end. Needs GNU
# time (/usr/bin/time).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
threads=$(nproc)
print=0
exe=build/src/kiro_simulator/kiro_simulator
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs=$2; shift 2 ;;
    -t) threads=$2; shift 2 ;;
    --print) print=1; shift ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "example_times.sh: unknown option $1" >&2; exit 2 ;;
    *) exe=$1; shift ;;
  esac
done
case "$runs" in ''|*[!0-9]*|0) echo "example_times.sh: -n takes a positive count" >&2; exit 2 ;; esac
case "$threads" in ''|*[!0-9]*|0) echo "example_times.sh: -t takes a positive count" >&2; exit 2 ;; esac
inputs=build/example_data/inputs
readme=README.md
begin='<!-- example times: written by bench/example_times.sh -->'
end='<!-- end of the example times -->'
[ -x /usr/bin/time ] || { echo "example_times.sh: needs GNU time (/usr/bin/time)" >&2; exit 2; }
[ -d "$inputs" ] || { echo "example_times.sh: no example inputs in $inputs (build the project first)" >&2; exit 2; }
[ -x "$exe" ] || { echo "example_times.sh: $exe is not an executable" >&2; exit 2; }
if [ "$print" = 0 ]; then
  # Exactly one pair of markers, in order, before anything is run.
  nb=$(grep -cxF -- "$begin" "$readme" || true)
  ne=$(grep -cxF -- "$end" "$readme" || true)
  if [ "$nb" != 1 ] || [ "$ne" != 1 ] ||
     [ "$(grep -nxF -- "$begin" "$readme" | cut -d: -f1)" -ge "$(grep -nxF -- "$end" "$readme" | cut -d: -f1)" ]; then
    echo "example_times.sh: $readme needs the two marker lines once each, in order:" >&2
    echo "  $begin" >&2
    echo "  $end" >&2
    exit 2
  fi
fi

# The examples and what each scene is, in the order of the table.
examples=(land_seg4 ocean_seg4 ocean_swir ocean_raman)
declare -A scene=(
  [land_seg4]="vegetated land (Ross-Li), the four bands of band segment 4"
  [ocean_seg4]="ocean (chlorophyll model, 50 m), band segment 4"
  [ocean_swir]="the same ocean over the nine short-wave infrared bands of segment 2, gas absorption resolved at 5 and 7 k points in the absorbing bands (1250 and 1640 nm, each solved for itself at 5 k points, cost 10 of the calls)"
  [ocean_raman]="\`ocean_seg4\` with Raman scattering in the water: 40 excitation runs, then the bands with the Raman source"
)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/example_times.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# One run of example $1 on $2 threads; with $3 = timed, appends "wall_s
# peak_kB" to $tmp/$1.t$2 and the 1-minute load average before the run to
# $tmp/load, and keeps the solver-call count of the log in $tmp/$1.calls.
run_one() {
  local name=$1 t=$2 timed=$3
  local input="$tmp/$name.inp" out="$tmp/$name.h5"
  # The example input names its result file on its last line.
  sed "\$s#.*#$out#" "$inputs/$name.inp" > "$input"
  rm -f "$out"
  [ "$timed" = timed ] && cut -d' ' -f1 /proc/loadavg >> "$tmp/load"
  if ! OMP_NUM_THREADS=$t /usr/bin/time -f "%e %M" -o "$tmp/time" "$exe" "$input" \
      > "$tmp/$name.log" 2>&1; then
    echo "example_times.sh: $name failed on $t threads (log: $(tail -1 "$tmp/$name.log"))" >&2
    exit 1
  fi
  [ "$timed" = timed ] && tail -1 "$tmp/time" >> "$tmp/$name.t$t"
  sed -n 's/^SOLVER RUNS: \([0-9]*\).*/\1/p' "$tmp/$name.log" > "$tmp/$name.calls"
}

# The median of column $2 of file $1.
median() {
  awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '
    { v[NR] = $1 }
    END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

started=$(date -u '+%Y-%m-%d %H:%M UTC')
for name in "${examples[@]}"; do
  [ -f "$inputs/$name.inp" ] || { echo "example_times.sh: no example $name in $inputs" >&2; exit 2; }
  run_one "$name" 1 untimed
  for k in $(seq 1 "$runs"); do
    run_one "$name" 1 timed
    run_one "$name" "$threads" timed
  done
  echo "example_times.sh: $name done" >&2
done

cpu=$(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -1)
mem_gb=$(awk '/^MemTotal:/ { printf "%.0f", $2 / 1048576 }' /proc/meminfo)
read -r load_min load_med load_max < <(sort -g "$tmp/load" | awk '
  { v[NR] = $1 }
  END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.1f %.1f %.1f\n", v[1], m, v[NR] }')
native=portable
grep -q '^VRT_NATIVE:BOOL=ON' "$(dirname "$exe")/../../CMakeCache.txt" 2>/dev/null && native=native

{
  echo "Measured by \`bench/example_times.sh\` on $started, medians of $runs runs per"
  echo "example and thread count (the two counts alternating), with the $native build"
  echo "\`$exe\`; the machine: $cpu, $(nproc) cores, $mem_gb GB,"
  echo "shared with other work (the 1-minute load average before the runs: $load_min"
  echo "to $load_max, median $load_med, on $(nproc) cores). Memory: the peak resident"
  echo "memory on one thread."
  echo
  echo "| input | scene | solver calls | one thread | $threads threads | memory |"
  echo "| --- | --- | --- | --- | --- | --- |"
  for name in "${examples[@]}"; do
    w1=$(median "$tmp/$name.t1" 1)
    wn=$(median "$tmp/$name.t$threads" 1)
    m1=$(median "$tmp/$name.t1" 2)
    awk -v n="$name" -v s="${scene[$name]}" -v c="$(cat "$tmp/$name.calls")" \
        -v w1="$w1" -v wn="$wn" -v m="$m1" 'BEGIN {
      printf "| `%s.inp` | %s | %s | %.2f s | %.2f s | %.0f MB |\n", n, s, c, w1, wn, m / 1024 }'
  done
} > "$tmp/table"

if [ "$print" = 1 ]; then
  cat "$tmp/table"
  exit 0
fi
# The README with the lines between the markers replaced by the table,
# written beside it and moved over it whole.
awk -v b="$begin" -v e="$end" -v t="$tmp/table" '
  $0 == b { print; while ((getline line < t) > 0) print line; skip = 1; next }
  $0 == e { skip = 0 }
  !skip { print }' "$readme" > "$tmp/readme"
cp "$tmp/readme" "$readme.new"
mv "$readme.new" "$readme"
echo "example_times.sh: the table in $readme rewritten" >&2
