#!/usr/bin/env bash
# Sets up the machine, builds the project (which writes the example data set
# into build/example_data/) and runs the simulator on the example scenes: a
# land scene and an ocean scene over the four bands of the fourth band
# segment, each writing one HDF5 result file. Prints where the files are and
# a short summary of each. Status 1 when a run fails.
set -euo pipefail
cd "$(dirname "$0")"

bash setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"

examples=build/example_data/inputs
out=build/results
mkdir -p "$out"
for name in land_seg4 ocean_seg4; do
  # The example inputs name their result in the example data folder; each
  # run here writes its own copy into build/results/ instead, replacing the
  # previous one (the simulator itself never overwrites a result file).
  input="$out/$name.inp"
  sed "\$s#.*#$PWD/$out/$name.h5#" "$examples/$name.inp" > "$input"
  rm -f "$out/$name.h5"
  echo
  echo "== $name"
  build/src/kiro_simulator/kiro_simulator "$input" > "$out/$name.log"
  tail -n 3 "$out/$name.log"
  for d in WaveLength_Simulation Irradiance_TOA_Downwelling Irradiance_TOA_Upwelling Irradiance_BOA_Upwelling; do
    printf '  %-28s %s\n' "$d" "$(h5dump -y -w 0 -d "$d" "$out/$name.h5" | sed -n '/DATA {/,/}/p' | head -n 2 | tail -n 1 | tr -s ' ')"
  done
done
echo
echo "result files and logs: $out/"
