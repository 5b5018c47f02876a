#!/usr/bin/env bash
# The listing of mutable namespace-scope variables on a small tree of its
# own: each way of writing a mutable definition is listed with its
# namespace, and the const ones, the members and the locals are not.
#   mutable_state_selftest.sh TOOL
set -euo pipefail
tool=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/a" "$tree/tools/state"
cat > "$tree/src/a/defs.hpp" <<'CPP'
#include <cstddef>
#include <vector>
namespace q {
inline int plain = 0;
inline int braced{5};
inline std::vector<int> list{1, 2};
inline std::size_t budget = std::size_t{64} << 20;
inline double cast = double{1.5} * 2.0;
thread_local double scratch = 0.0;
inline const int fixed = 3;
inline constexpr double pi = 3.14;
inline const std::size_t fixed_budget = std::size_t{8};
struct S {
  int member = 0;
};
inline int f() {
  int local = 1;
  return local;
}
}  // namespace q
CPP
got=$(bash "$tool" "$tree")
want=$(printf '%s\n' "src/a/defs.hpp q::braced" "src/a/defs.hpp q::budget" \
  "src/a/defs.hpp q::cast" "src/a/defs.hpp q::list" "src/a/defs.hpp q::plain" \
  "src/a/defs.hpp q::scratch")
if [ "$got" != "$want" ]; then
  echo "the listing of the test tree is"
  echo "$got"
  echo "where it should be"
  echo "$want"
  exit 1
fi
# --check fails on the same tree with an empty kept list, naming a variable.
: > "$tree/tools/state/kept_state.txt"
if out=$(bash "$tool" "$tree" --check); then
  echo "--check passed on unlisted variables"
  exit 1
fi
grep -q "'q::budget' is a mutable variable" <<< "$out" || { echo "--check did not name q::budget"; exit 1; }
echo "the listing finds every mutable definition of the test tree and no other"
