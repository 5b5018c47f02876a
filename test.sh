#!/usr/bin/env bash
# Sets up the machine, builds the project and runs every test: once in the
# optimised build and once in the sanitizer build (AddressSanitizer,
# LeakSanitizer, UBSan and array index checks).
set -euo pipefail
cd "$(dirname "$0")"

bash setup.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRT_SANITIZE=ON -DVRT_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"
