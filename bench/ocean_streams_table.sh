#!/usr/bin/env bash
# The accuracy of the ocean example against its stream counts: ocean_seg4
# with a flat sea (wind 0) and with wind 5 m/s, clear water (chlorophyll
# model, 0.3 mg m-3, the example's 20 orders) and turbid water (chlorophyll
# model with sediment of its own, 10 g m-3, 150 orders), each run at every
# stream pair asked and at the reference pair (48/64 by default), the
# highest Fourier order as many as the atmosphere streams. Per scene and
# pair one row: the largest relative difference from the reference of I
# (directions whose I exceeds 1 % of the largest of their level and band) at
# the top of the atmosphere, the sensor, the bottom of the atmosphere and
# just below the sea surface (TOO), of E_up/E_down at those four levels
# (the largest over the bands), of E_up/E_down at TOO per band, of the
# up-going I at nadir just below the surface in the first band, and the
# number of WARNING lines of the run's log.
#
#   bench/ocean_streams_table.sh [-o DIR] [-s PAIRS] [-r PAIR] [-R DIR] [-c SCENES] [-j JOBS] [EXECUTABLE]
#
#   EXECUTABLE  the simulator (default build/src/kiro_simulator/kiro_simulator)
#   -o DIR      folder of the runs (default build/ocean_streams); a run whose
#               result file is there already is not repeated, so a second
#               executable needs a folder of its own
#   -s PAIRS    atmosphere/ocean stream pairs, blank-separated
#               (default "12/16 12/20 16/20 20/24 24/28 32/36")
#   -r PAIR     the reference pair (default 48/64)
#   -R DIR      the folder of the reference runs (default the folder of the
#               runs): references run by another executable, or elsewhere
#   -c SCENES   among flat_clear wind5_clear flat_turbid wind5_turbid
#               (default all four), comma-separated
#   -j JOBS     runs at a time (default 2; a 48/64 run takes a few GB)
#   -n ORDERS   the orders of scattering of every scene (default 20 for the
#               clear water, 150 for the turbid)
#
# The inputs are written from build/example_data/inputs/ocean_seg4.inp (the
# example's aerosols, sun and band segment 4). Needs vrt_result_compare
# (tools/result_compare, built with the project).
set -euo pipefail
cd "$(dirname "$0")/.."

exe=build/src/kiro_simulator/kiro_simulator
dir=build/ocean_streams
pairs="12/16 12/20 16/20 20/24 24/28 32/36"
ref=48/64
refdir=""
scenes="flat_clear,wind5_clear,flat_turbid,wind5_turbid"
jobs=2
orders_all=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) dir=$2; shift 2 ;;
    -s) pairs=$2; shift 2 ;;
    -r) ref=$2; shift 2 ;;
    -R) refdir=$2; shift 2 ;;
    -c) scenes=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -n) orders_all=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "ocean_streams_table.sh: unknown option $1" >&2; exit 2 ;;
    *) exe=$1; shift ;;
  esac
done
template=build/example_data/inputs/ocean_seg4.inp
compare=build/tools/vrt_result_compare
[ -f "$template" ] || { echo "ocean_streams_table.sh: no $template (build the project first)" >&2; exit 2; }
[ -x "$exe" ] || { echo "ocean_streams_table.sh: $exe is not an executable" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
if [ -n "$refdir" ]; then refdir=$(cd "$refdir" && pwd); else refdir=$dir; fi

# The input of scene $1 at atmosphere streams $2 and ocean streams $3 into $4
# (lines of ocean_seg4.inp: 1 wind, 13 ocean case, 16 chlorophyll, 21
# sediment, 28 orders, 29 and 30 the streams, 31 the highest Fourier order,
# the last the result file).
write_input() {
  local scene=$1 na=$2 no=$3 input=$4 wind case sediment orders
  case "$scene" in
    flat_*) wind=0.0 ;;
    wind5_*) wind=5.0 ;;
  esac
  case "$scene" in
    *_clear) case=1; sediment=0.0; orders=20 ;;
    *_turbid) case=2; sediment=10.0; orders=150 ;;
  esac
  if [ -n "$orders_all" ]; then orders=$orders_all; fi
  sed -e "1s/^[^ ]*/$wind/" -e "13s/^[^ ]*/$case/" -e "16s/^[^ ]*/0.3/" \
      -e "21s/^[^ ]*/$sediment/" -e "28s/^[^ ]*/$orders/" -e "29s/^[^ ]*/$na/" \
      -e "30s/^[^ ]*/$no/" -e "31s/^[^ ]*/$na/" -e "\$s#.*#${input%.inp}.h5#" "$template" > "$input"
}

# Runs scene $1 at pair $2 unless its result (or its stop) is there; the
# log beside it. A run that stops leaves $base.stopped; its row says so.
run_one() {
  local scene=$1 pair=$2 na no base
  na=${pair%/*}; no=${pair#*/}
  base="$dir/${scene}_${na}_${no}"
  [ -f "$base.h5" ] || [ -f "$base.stopped" ] && return 0
  write_input "$scene" "$na" "$no" "$base.inp"
  if ! "$exe" "$base.inp" > "$base.log" 2>&1; then
    touch "$base.stopped"
    return 1
  fi
}

IFS=, read -r -a scene_list <<< "$scenes"
# The references first (the heaviest runs), then the rest, JOBS at a time.
tasks=()
if [ "$refdir" = "$dir" ]; then
  for s in "${scene_list[@]}"; do tasks+=("$s $ref"); done
fi
for s in "${scene_list[@]}"; do for p in $pairs; do tasks+=("$s $p"); done; done
running=0
for t in "${tasks[@]}"; do
  # shellcheck disable=SC2086
  run_one $t &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || true
  running=$((running - 1))
done

[ -x "$compare" ] || { echo "ocean_streams_table.sh: no $compare (build the project first)" >&2; exit 2; }

# From a listing of vrt_result_compare: the largest |difference| of I at
# level $1 and that of E_up/E_down at level $1 (largest over the bands, and
# signed band by band), the bands, and the up-going I at nadir just below
# the surface in the first band.
i_at() { awk -v l="$1:" '$1 == l { v = $2; sub("^-", "", v); printf "%.1f", v }' <<< "$2"; }
ratio_at() { awk -v l="$1:" '$1 == "E_up/E_down" && $2 == l { v = $3; sub("^-", "", v); printf "%.1f", v }' <<< "$2"; }
ratio_bands() {
  awk -v l="$1:" '$1 == "E_up/E_down" && $2 == l {
    s = $0; sub(/^[^(]*\(/, "", s); sub(/\)$/, "", s); n = split(s, part, "; ")
    for (k = 1; k <= n; ++k) { split(part[k], f, " "); printf "%s%+.1f", (k > 1 ? " / " : ""), f[3] } }' <<< "$2"
}
bands_of() {
  awk '$1 == "E_up/E_down" && $2 == "TOO:" {
    s = $0; sub(/^[^(]*\(/, "", s); sub(/\)$/, "", s); n = split(s, part, "; ")
    for (k = 1; k <= n; ++k) { split(part[k], f, " "); printf "%s%.0f", (k > 1 ? " / " : ""), f[1] } }' <<< "$1"
}
nadir_first() { awk '$1 == "TOO" && $2 == "up-going" { printf "%+.1f", $7 }' <<< "$1"; }

for s in "${scene_list[@]}"; do
  rna=${ref%/*}; rno=${ref#*/}
  reference="$refdir/${s}_${rna}_${rno}.h5"
  echo
  echo "== $s, against $ref ($exe)"
  if [ ! -f "$reference" ]; then
    echo "no reference: $(tail -1 "$refdir/${s}_${rna}_${rno}.log" 2>/dev/null || true)"
    continue
  fi
  d=$("$compare" "$reference" "$reference" || true)
  printf "| streams | I TOA | I sensor | I BOA | I TOO | E_up/E_down TOA / sensor / BOA / TOO | E_up/E_down TOO, %s nm | nadir I TOO, first band | WARNING lines |\n" \
    "$(bands_of "$d")"
  echo "|---|---|---|---|---|---|---|---|---|"
  for p in $pairs; do
    na=${p%/*}; no=${p#*/}
    base="$dir/${s}_${na}_${no}"
    if [ ! -f "$base.h5" ]; then
      printf "| %s | the run stopped: %s | | | | | | | %s |\n" "$p" "$(tail -1 "$base.log")" \
        "$(grep -c WARNING "$base.log" || true)"
      continue
    fi
    d=$("$compare" "$base.h5" "$reference" || true)
    printf "| %s | %s %% | %s %% | %s %% | %s %% | %s / %s / %s / %s %% | %s %% | %s %% | %s |\n" \
      "$p" "$(i_at TOA "$d")" "$(i_at AirSensor "$d")" "$(i_at BOA "$d")" "$(i_at TOO "$d")" \
      "$(ratio_at TOA "$d")" "$(ratio_at AirSensor "$d")" "$(ratio_at BOA "$d")" "$(ratio_at TOO "$d")" \
      "$(ratio_bands TOO "$d")" "$(nadir_first "$d")" "$(grep -c WARNING "$base.log" || true)"
  done
done
