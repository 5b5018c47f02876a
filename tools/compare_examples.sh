#!/usr/bin/env bash
# Runs the four example inputs with two simulator executables and compares
# their result files byte for byte (cmp): the result files of one version
# of the code are the same whatever the build (native or portable,
# sanitized or not) and the thread count. Status 1 when a run fails or two
# files differ.
#
#   tools/compare_examples.sh [-t THREADS_B] EXE_A EXE_B EXAMPLE_DATA_DIR
#
# EXE_A runs on one thread, EXE_B on THREADS_B threads (default 1) with
# every helper thread made to run items (VRT_HELPERS_ALWAYS=1); the eight
# runs go at the same time, each into a folder of its own.
set -euo pipefail

threads_b=1
if [ "${1:-}" = "-t" ]; then
  threads_b=$2
  shift 2
fi
if [ $# -ne 3 ]; then
  echo "usage: $0 [-t THREADS_B] EXE_A EXE_B EXAMPLE_DATA_DIR" >&2
  exit 2
fi
exe_a=$1
exe_b=$2
data=$3
examples=(land_seg4 ocean_seg4 ocean_swir ocean_raman)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One example with one executable; its input names a result file in the
# run's own folder.
run() {
  local exe=$1 tag=$2 name=$3 threads=$4
  local dir="$work/$tag"
  sed "\$s#.*#$dir/$name.h5#" "$data/inputs/$name.inp" > "$dir/$name.inp"
  OMP_NUM_THREADS=$threads VRT_HELPERS_ALWAYS=1 "$exe" "$dir/$name.inp" > "$dir/$name.log" 2>&1
}

mkdir -p "$work/a" "$work/b"
pids=()
for name in "${examples[@]}"; do
  run "$exe_a" a "$name" 1 & pids+=($!)
  run "$exe_b" b "$name" "$threads_b" & pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
if [ "$status" != 0 ]; then
  for log in "$work"/a/*.log "$work"/b/*.log; do
    if ! grep -q "^RESULT FILE" "$log"; then
      echo "compare_examples: a run failed: $log" >&2
      tail -20 "$log" >&2
    fi
  done
  exit 1
fi

# The wall time of a run as its log gives it.
elapsed() { sed -n 's/^RUN elapsed time = *//p' "$1"; }

for name in "${examples[@]}"; do
  if cmp "$work/a/$name.h5" "$work/b/$name.h5"; then
    echo "compare_examples: $name.h5 byte-identical ($(stat -c %s "$work/a/$name.h5") bytes;" \
         "runs of $(elapsed "$work/a/$name.log") s and $(elapsed "$work/b/$name.log") s;" \
         "$(grep -h "^ITEMS RUN BY HELPER THREADS" "$work/b/$name.log"))"
  else
    echo "compare_examples: $name.h5 differs between $exe_a and $exe_b" >&2
    status=1
  fi
done
exit "$status"
