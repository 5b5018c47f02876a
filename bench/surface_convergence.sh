#!/usr/bin/env bash
# Convergence of the light field above and below a rough sea with the
# streams: runs the ocean example (ocean_seg4) with the wind speed, the sun
# and the atmosphere and ocean streams changed, each scene also at the
# reference streams (48 atmosphere and 64 ocean streams, the highest Fourier
# order), and prints one table line per run: the largest relative difference
# of I from the reference at every level where I exceeds 1 % of the level's
# largest, the up-going I at nadir just below the surface (TOO) per band, and
# the irradiances just below the surface (tools/result_compare). A second
# table lists the impossible values of every run (negative I, a degree of
# polarisation above 1).
#
#   bench/surface_convergence.sh [-x EXECUTABLE] [-o DIR] [-j JOBS] [-t THREADS]
#                                [-w "WINDS"] [-s "SUNS"] [-a "STREAMS"]
#                                [-r REFERENCE_STREAMS] [-v VIEW_ZENITHS]
#
#   -x EXECUTABLE  the simulator (default build/src/kiro_simulator/kiro_simulator);
#                  run it once with /work/... of another build for a table "before"
#   -o DIR         folder of the inputs, logs and result files (default a new
#                  temporary folder, kept); a result that is there already is
#                  not run again, so a second call with the same folder only
#                  prints the tables
#   -j JOBS        runs at once (default 2; a reference run takes a few GB)
#   -t THREADS     OMP_NUM_THREADS of every run (default 2)
#   -w WINDS       wind speeds in m/s (default "0 2 5 10 15")
#   -s SUNS        solar zenith angles in degrees (default "30 60")
#   -a STREAMS     atmosphere:ocean stream pairs (default "12:16 12:64 16:64
#                  20:64 24:64 32:64")
#   -r STREAMS     the reference's atmosphere:ocean streams (default 48:64)
#   -v N           view zeniths (default the example's 4: 0, 45, 135, 180 degrees)
#
# The example's own orders of scattering (20) are kept: 150 orders move the
# 48/64 result by less than 1e-5. The Fourier order is the run's highest,
# min(atmosphere streams, 30).
set -euo pipefail
cd "$(dirname "$0")/.."

exe=build/src/kiro_simulator/kiro_simulator
compare=build/tools/vrt_result_compare
example=build/example_data/inputs/ocean_seg4.inp
out=""
jobs=2
threads=2
winds="0 2 5 10 15"
suns="30 60"
streams="12:16 12:64 16:64 20:64 24:64 32:64"
reference=48:64
views=""
while [ $# -gt 0 ]; do
  case "$1" in
    -x) exe=$2; shift 2 ;;
    -o) out=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -t) threads=$2; shift 2 ;;
    -w) winds=$2; shift 2 ;;
    -s) suns=$2; shift 2 ;;
    -a) streams=$2; shift 2 ;;
    -r) reference=$2; shift 2 ;;
    -v) views=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "surface_convergence.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
for f in "$exe" "$compare" "$example"; do
  [ -e "$f" ] || { echo "surface_convergence.sh: $f is missing (build first)" >&2; exit 2; }
done
exe=$(realpath "$exe")
[ -n "$out" ] || out=$(mktemp -d /tmp/surface_convergence.XXXXXX)
mkdir -p "$out"
out=$(realpath "$out")

# The example's input with the wind, the sun, the streams and the Fourier
# order changed (the lines are found by their descriptions), and its result
# named NAME.h5 in the output folder.
make_input() {  # NAME WIND SUN ATM OCEAN
  local name=$1 w=$2 s=$3 a=$4 o=$5
  local f=$a
  [ "$f" -gt 30 ] && f=30
  awk -v w="$w" -v s="$s" -v a="$a" -v o="$o" -v f="$f" -v nv="$views" -v res="$out/$name.h5" '
    / wind speed \(m\/s\)$/ { $1 = w }
    / solar zenith angle \(deg\)$/ { $1 = s }
    / atmosphere streams$/ { $1 = a }
    / ocean streams$/ { $1 = o }
    / highest Fourier order$/ { $1 = f }
    / view zenith directions$/ && nv != "" { $1 = nv }
    { line[NR] = $0 }
    END { for (i = 1; i < NR; i++) print line[i]; print res }' "$example" > "$out/$name.inp"
}

name_of() { echo "w$1_s$2_a$3_o$4"; }

# Every run to do: the scenes at their streams and at the reference's.
todo=()
for w in $winds; do
  for s in $suns; do
    for p in $streams $reference; do
      n=$(name_of "$w" "$s" "${p%%:*}" "${p##*:}")
      make_input "$n" "$w" "$s" "${p%%:*}" "${p##*:}"
      [ -e "$out/$n.h5" ] || todo+=("$n")
    done
  done
done

# The reference runs first (the longest), then the others, JOBS at a time.
run_one() {
  OMP_NUM_THREADS=$threads "$exe" "$out/$1.inp" > "$out/$1.log" 2>&1 ||
    echo "surface_convergence.sh: the run $1 failed (see $out/$1.log)" >&2
}
export -f run_one
export exe out threads
if [ ${#todo[@]} -gt 0 ]; then
  printf '%s\n' "${todo[@]}" | awk -v r="_a${reference%%:*}_o${reference##*:}" \
    '{ print (index($0, r) ? 0 : 1), $0 }' | sort -s -k1,1 | cut -d' ' -f2 |
    xargs -P "$jobs" -I{} bash -c 'run_one {}'
fi

echo "runs and results in $out"
echo "executable $exe; reference streams $reference"
echo
echo "| wind | sun | streams | TOA | AirSensor | BOA | TOO | TOO nadir up per band | E_up, E_down TOO |"
echo "|---|---|---|---|---|---|---|---|---|"
for w in $winds; do
  for s in $suns; do
    rn=$(name_of "$w" "$s" "${reference%%:*}" "${reference##*:}")
    for p in $streams; do
      n=$(name_of "$w" "$s" "${p%%:*}" "${p##*:}")
      if [ -e "$out/$n.h5" ] && [ -e "$out/$rn.h5" ]; then
        row=$("$compare" --row "$out/$n.h5" "$out/$rn.h5" | tail -1 || true)
      else
        row="| (run failed) |"
      fi
      echo "| $w | $s | ${p%%:*}/${p##*:} $row"
    done
  done
done
echo
echo "Impossible values (negative I, degree of polarisation above 1):"
bad=0
for f in "$out"/*.h5; do
  "$compare" --check "$f" > "$out/check.txt" || { bad=1; grep -v " 0 negative.* 0 above 1$" "$out/check.txt"; }
done
[ $bad -eq 0 ] && echo "  none"
rm -f "$out/check.txt"
