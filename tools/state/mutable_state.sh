#!/usr/bin/env bash
# Lists every variable at namespace scope in src/ that is not const or
# constexpr: state that any function can change and no signature shows.
#
#   tools/state/mutable_state.sh SOURCE_DIR            one "file name" line each
#   tools/state/mutable_state.sh SOURCE_DIR --check    against the kept list
#   tools/state/mutable_state.sh SOURCE_DIR --count    counts by file
#
# The kept list (tools/state/kept_state.txt) names each variable that may
# stay, with its reason: immutable after start-up, a thread-safe cache with
# an owner, or state not yet moved into an object a call owns. --check
# fails (status 1) on a variable that is not in the list, naming file and
# variable, and on a listed variable that is no longer there, so that the
# list only shrinks with the state it describes.
#
# The variables are read by universal-ctags (kind "v": definitions at
# namespace scope, in headers as inline variables and in sources); members
# of classes and the locals of functions are other kinds and are not listed.
# ctags passes over a definition whose initialiser is a braced cast
# (`std::size_t x = std::size_t{64} << 20;`), so it reads a copy of the
# sources in which such casts are written with parentheses.
set -euo pipefail

if [ $# -lt 1 ] || [ ! -d "$1/src" ]; then
  echo "usage: $0 SOURCE_DIR [--check|--count]" >&2
  exit 2
fi
src_dir=$1
mode=${2:-}
if ! command -v ctags >/dev/null || ! ctags --version 2>/dev/null | grep -q Universal; then
  echo "$0: universal-ctags is needed (setup.sh installs it)" >&2
  exit 2
fi

list() {
  local copy
  copy=$(mktemp -d)
  (cd "$src_dir" && find src \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 |
     while IFS= read -r -d '' f; do
       mkdir -p "$copy/$(dirname "$f")"
       sed -E 's/(=[[:space:]]*[A-Za-z_:][A-Za-z0-9_:<>]*)\{([^{}]*)\}/\1(\2)/g' "$f" > "$copy/$f"
     done)
  (cd "$copy" && find src \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 |
     sort -z | xargs -0 ctags -x --c++-kinds=v --language-force=C++ \
       --_xformat='%{input} %{scope}::%{name} %{name} %{pattern}' 2>/dev/null) |
    awk '{ name = $3; line = "";
           for (i = 4; i <= NF; i++) line = line " " $i;
           # the words before the variable'"'"'s own name: its type and specifiers
           at = index(line, " " name); if (at == 0) at = index(line, name);
           before = substr(line, 1, at);
           if (before ~ /(^|[^A-Za-z0-9_])(const|constexpr|constinit const)([^A-Za-z0-9_]|$)/) next;
           sub(/^::/, "", $2); gsub(/__anon[0-9a-f]+/, "(anonymous)", $2);
           print $1, $2 }' | sort -u
  rm -rf "$copy"
}

case "$mode" in
  "") list ;;
  --count) list | awk '{ n[$1]++ } END { for (f in n) print n[f], f }' | sort -rn ;;
  --check)
    kept="$src_dir/tools/state/kept_state.txt"
    found=$(mktemp); allowed=$(mktemp)
    trap 'rm -f "$found" "$allowed"' EXIT
    list > "$found"
    { grep -v -E '^[[:space:]]*(#|$)' "$kept" || true; } | awk '{ print $1, $2 }' | sort -u > "$allowed"
    status=0
    while read -r f v; do
      echo "$f: '$v' is a mutable variable at namespace scope; make it a member of the object that owns it (or, if it is immutable after start-up or a cache with an owner, list it with its reason in tools/state/kept_state.txt)"
      status=1
    done < <(comm -23 "$found" "$allowed")
    while read -r f v; do
      echo "tools/state/kept_state.txt: '$v' of $f is listed but no longer there; remove its line"
      status=1
    done < <(comm -13 "$found" "$allowed")
    if [ $status = 0 ]; then echo "mutable namespace-scope variables: $(wc -l < "$found"), all listed"; fi
    exit $status ;;
  *) echo "usage: $0 SOURCE_DIR [--check|--count]" >&2; exit 2 ;;
esac
