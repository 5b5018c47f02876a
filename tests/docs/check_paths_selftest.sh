#!/usr/bin/env bash
# The check of the documents' names (check_paths.sh) on a small tree of its
# own: every case is one page, the status the check must give it and the
# name its report must hold (a dead one) or must not hold (a live one). A
# check that passes a dead name, or reports a live one, fails here.
#
#   tests/docs/check_paths_selftest.sh CHECK_PATHS_SH
set -uo pipefail

check=${1:?usage: $0 CHECK_PATHS_SH}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree/src/core/solver" "$tree/tests/core" "$tree/docs"
cat > "$tree/src/core/solver/order_driver.cpp" <<'EOF'
namespace vrt {
void order_driver(int ncol) {}
struct RunState { int lrada_sng = 0; };
}  // namespace vrt
EOF
cat > "$tree/tests/core/test_order_driver.cpp" <<'EOF'
TEST(OrderDriver, TailOfTheOrders) {}
TEST_F(OrderDriver, TailWithAFixture) {}
EOF
cat > "$tree/tests/CMakeLists.txt" <<'EOF'
add_test(NAME Docs.NamedPathsExist COMMAND true)
EOF
echo '# Other page' > "$tree/docs/other.md"

# status | name the report must hold (dead) or not hold (live) | page text
cases=(
  "0|live:order_driver|The loop is \`order_driver\` in \`src/core/solver/order_driver.cpp\`."
  "0|live:vrt::order_driver|The loop is \`vrt::order_driver(ncol)\`."
  "0|live:RunState|The state is \`RunState\`; its suffix \`_sng\`, its prefix \`lrada_\`."
  "0|live:OrderDriver.Tail*|Run \`OrderDriver.Tail*\` or \`Docs.NamedPathsExist\`."
  "0|live:OrderDriver|    build/tests/solver_tests --gtest_filter='OrderDriver.TailOfTheOrders'"
  "0|live:Tail|    ctest --test-dir build -R 'Tail' --output-on-failure"
  "1|dead:order_loop|The loop is \`order_loop\`."
  "1|dead:vrt::order_looper|The loop is \`vrt::order_looper()\`."
  "1|dead:RunStates|The state is \`RunStates\`."
  "1|dead:_snx|The suffix \`_snx\`."
  "1|dead:OrderDriver.Head*|Run \`OrderDriver.Head*\`."
  "1|dead:OrderDriver.Missing|    build/tests/solver_tests --gtest_filter=OrderDriver.Missing"
  "1|dead:NoSuchTest|    ctest --test-dir build -R 'NoSuchTest'"
  "1|dead:src/core/solver/order_loop.cpp|The loop is in \`src/core/solver/order_loop.cpp\`."
  "1|dead:other.md#missing|See [the other page](other.md#missing)."
)

failed=0
n=0
for c in "${cases[@]}"; do
  want=${c%%|*}
  rest=${c#*|}
  expect=${rest%%|*}
  text=${rest#*|}
  kind=${expect%%:*}
  name=${expect#*:}
  n=$((n + 1))
  page="$tree/docs/case$n.md"
  printf '# Case %d\n\n%s\n' "$n" "$text" > "$page"
  out=$(bash "$check" "$tree" "$page" 2>&1)
  got=$?
  reported=0
  grep -qF -- ": $name: " <<< "$out" && reported=1
  if [ "$got" != "$want" ]; then
    echo "case $n ($text): status $got, want $want"; echo "$out"; failed=$((failed + 1))
  elif [ "$kind" = dead ] && [ "$reported" = 0 ]; then
    echo "case $n ($text): the report does not name $name"; echo "$out"; failed=$((failed + 1))
  elif [ "$kind" = live ] && [ "$reported" = 1 ]; then
    echo "case $n ($text): the report names the live $name"; echo "$out"; failed=$((failed + 1))
  fi
done
if [ "$failed" != 0 ]; then
  echo "check_paths_selftest: $failed of $n cases wrong"
  exit 1
fi
echo "check_paths_selftest: $n cases, all as expected"
