#!/usr/bin/env bash
# Sets up the machine, builds the project (which writes the example data set
# into build/example_data/) and runs the simulator on the example scenes, land
# first: a land scene and an ocean scene over the four bands of band segment
# 4, the ocean scene over the nine short-wave infrared bands of segment 2
# (several k points per absorbing band), and the ocean scene of segment 4 with
# Raman scattering in the water (excitation pre-pass). Each run writes one
# HDF5 result file; the script prints where they are and, per band, the
# irradiances at the top of the atmosphere and the reflectance there.
# Status 1 when a run fails.
set -euo pipefail
cd "$(dirname "$0")"

bash setup.sh
# Built for this machine's processor: the results are byte-identical to
# those of the portable build (the evaluation orders are fixed, see
# CMakeLists.txt), and the runs are faster.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVRT_NATIVE=ON >/dev/null
cmake --build build -j "$(nproc)"

examples=build/example_data/inputs
out=build/results
# One run at a time here: each takes every core of the machine unless
# OMP_NUM_THREADS says otherwise (the result files are the same for any
# thread count).
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-$(nproc)}
mkdir -p "$out"

# The values of a one-dimensional dataset of a result file, one line.
values() { h5dump -y -w 0 -d "$2" "$1" | sed -n '/DATA {/,/}/p' | sed -n 2p | tr -d ',' ; }

for name in land_seg4 ocean_seg4 ocean_swir ocean_raman; do
  # The example inputs name their result in the example data folder; each
  # run here writes its own copy into build/results/ instead, replacing the
  # previous one (the simulator itself never overwrites a result file).
  input="$out/$name.inp"
  sed "\$s#.*#$PWD/$out/$name.h5#" "$examples/$name.inp" > "$input"
  rm -f "$out/$name.h5"
  echo
  echo "== $name"
  build/src/kiro_simulator/kiro_simulator "$input" > "$out/$name.log"
  grep -E "^(RESULT FILE|SOLVER RUNS|RUN elapsed)" "$out/$name.log"
  paste <(values "$out/$name.h5" WaveLength_Simulation | tr -s ' ' '\n' | grep .) \
        <(values "$out/$name.h5" Irradiance_TOA_Downwelling | tr -s ' ' '\n' | grep .) \
        <(values "$out/$name.h5" Irradiance_TOA_Upwelling | tr -s ' ' '\n' | grep .) |
    awk 'BEGIN { printf "  %10s %14s %14s %12s\n", "band (nm)", "E_down TOA", "E_up TOA", "E_up/E_down" }
         { printf "  %10.2f %14.6g %14.6g %12.6f\n", $1, $2, $3, ($2 != 0 ? $3 / $2 : 0) }'
done
echo
echo "result files and logs: $out/"
