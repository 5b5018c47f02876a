#!/usr/bin/env bash
# Sets up the machine, builds the project and checks the solver against the
# published benchmarks: the scene program on the two benchmark scenes (polarised
# Rayleigh reflection; the L = 11 aerosol's internal field), then a short
# table of the largest differences from every published entry. Status 1
# when an entry is outside the tolerance.
set -euo pipefail
cd "$(dirname "$0")"

bash setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVRT_NATIVE=ON >/dev/null
cmake --build build -j "$(nproc)"

tables=data/benchmarks
out=build/scene-results
mkdir -p "$out"
status=0
run_case() {  # kind scene table
  local name
  name=$(basename "$2" .scene)
  echo
  echo "== $name ($(grep -E '^(streams|sublayer|orders|fourier) ' "$2" | tr '\n' ' '))"
  build/tools/vrt_scene "$2" > "$out/$name.txt"
  build/tools/vrt_scene_compare "$1" "$3" "$out/$name.txt" || status=1
}
run_case reflection tests/tools/rayleigh_tau0.5_mu0_0.2.scene "$tables/rayleigh_tau0.5_mu0_0.2_toa.txt"
run_case internal tests/tools/aerosol_L11_tau1_mu0_0.6.scene "$tables/aerosol_L11_tau1_mu0_0.6.txt"
echo
echo "fields printed by the scene program: $out/"
echo "example data set (auxiliary and gas-table directories of a run): build/example_data/"
exit $status
