#!/usr/bin/env bash
# Sets up the machine, builds the project and runs every test: once in the
# optimised build and once in the sanitizer build (AddressSanitizer,
# LeakSanitizer, UBSan and array index checks). The optimised build is the
# one run.sh makes, for this machine's processor (VRT_NATIVE); the sanitizer
# build is portable, so that the tests run with both kinds of code; at the
# end the four examples run with both builds' simulators, whose result
# files must be the same bytes.
set -euo pipefail
cd "$(dirname "$0")"

bash setup.sh
jobs=$(nproc)

# A new build tree is generated for Ninja, which keeps every core busy
# across the library and test targets; an existing tree keeps the generator
# it was made with.
generator() {
  if [ ! -f "$1/CMakeCache.txt" ] && command -v ninja >/dev/null; then echo "-GNinja"; fi
}

cmake -S . -B build $(generator build) -DCMAKE_BUILD_TYPE=Release -DVRT_NATIVE=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The sanitizer tree carries line tables only (-g1): enough for the file and
# line of every frame of a sanitizer report, at two thirds of the compile
# time of full debug information.
cmake -S . -B build-asan $(generator build-asan) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DVRT_SANITIZE=ON -DVRT_NATIVE=OFF -DVRT_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j "$jobs"
# Without timings of its own, the sanitizer pass takes those of the optimised
# pass, so that ctest starts the slowest tests first.
costs=Testing/Temporary/CTestCostData.txt
if [ ! -f "build-asan/$costs" ] && [ -f "build/$costs" ]; then
  mkdir -p build-asan/Testing/Temporary
  cp "build/$costs" "build-asan/$costs"
fi
ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The result files of one version of the code are the same bytes from the
# native and the portable build and on any thread count: the four examples
# with the optimised tree's simulator (native, one thread) and the sanitizer
# tree's (portable, two threads), compared with cmp.
bash tools/compare_examples.sh -t 2 build/src/kiro_simulator/kiro_simulator \
  build-asan/src/kiro_simulator/kiro_simulator build/example_data
