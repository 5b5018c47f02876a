#!/usr/bin/env bash
# Every file and folder that the README and the pages of docs/ name must
# exist in the source tree, and every link between them must reach its
# page and heading: a file moved or renamed without its documentation stops
# here, naming the page, the line and the path.
#
#   tests/docs/check_paths.sh SOURCE_DIR [PAGE.md ...]
#
# Without pages it checks README.md, CHANGES.md and docs/*.md of SOURCE_DIR. What is
# taken for a path:
#   - the target of every Markdown link [text](target), resolved against the
#     page's folder (web addresses are not checked); a #heading in it must
#     be a heading of the target page, as Markdown renderers form its anchor
#     (lower case, punctuation dropped, blanks as hyphens);
#   - every word of a `code span` that is made of path characters and holds
#     a / (a folder or a file in one), when its first folder is a folder of
#     the repository, of src/, src/core/ or src/kiro_simulator/ or of the
#     page's folder: it must exist under one of those (a program's name
#     such as bench/bench_vevoz also as its source, bench/bench_vevoz.cpp; a
#     wildcard must match at least one file); paths in the build tree
#     (build/...) and paths of a user's own (inputs/*.inp) are not the
#     source tree's, and are left alone;
#   - every file name of a source, script, scene, CMake or Markdown file
#     (*.cpp, *.hpp, *.sh, *.scene, *.cmake, *.md) anywhere in the text,
#     with or without a folder: with a folder as above, a bare name must be
#     the name of a file somewhere in the source tree;
#   - every `code span` that is one name of code (a function, type,
#     variable, namespace or macro: letters, digits and _, parts joined by
#     ::, a trailing () or (args) dropped) and holds a _, a :: or a capital
#     after a small letter (`radout_mapping`, `vrt::vevoz`, `RunState`,
#     `OMP_NUM_THREADS`): every part must occur as a word in the code of
#     src/, tools/, tests/ or bench/ or in a script or CMake file of the
#     top folder (tests/docs/ itself not counted); a part that begins or
#     ends with _ (`_sng`, `aw_`) must end or begin such a word;
#   - every test name: a `code span` Suite.Name (a * in it a wildcard), a
#     --gtest_filter=PATTERN and a ctest -R 'REGEX': at least one test of
#     tests/ (TEST, TEST_F, TEST_P, or add_test NAME) must match it.
# Status 1, with one line per dead path, when any is missing.
set -uo pipefail

if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 SOURCE_DIR [PAGE.md ...]" >&2
  exit 2
fi
root=$(cd "$1" && pwd)
shift
pages=("$@")
if [ ${#pages[@]} -eq 0 ]; then
  pages=("$root/README.md")
  [ -f "$root/CHANGES.md" ] && pages+=("$root/CHANGES.md")
  for p in "$root"/docs/*.md; do [ -f "$p" ] && pages+=("$p"); done
fi

# Every file name of the source tree (not of build trees), for bare names.
declare -A names
while IFS= read -r n; do names[$n]=1; done < <(
  cd "$root" && find . \( -name '.git' -o -type d -name 'build*' \) -prune -o -type f -printf '%f\n')

# Every word of the code (for names of code), and every test name.
code_dirs=()
for d in src tools tests bench; do [ -d "$root/$d" ] && code_dirs+=("$root/$d"); done
declare -A idents
ident_list=$(
  { find "${code_dirs[@]}" \( -name '.git' -o -type d -name 'build*' -o -path "$root/tests/docs" \) -prune \
      -o -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.sh' -o -name '*.cmake' \
                   -o -name 'CMakeLists.txt' -o -name '*.txt' -o -name '*.scene' \) -print0
    find "$root" -maxdepth 1 -type f \( -name '*.sh' -o -name 'CMakeLists.txt' \) -print0
  } | xargs -0 -r grep -ohE '[A-Za-z_][A-Za-z0-9_]*' | sort -u)
while IFS= read -r w; do idents[$w]=1; done <<< "$ident_list"
test_names=$(
  { find "$root/tests" \( -path "$root/tests/docs" \) -prune -o -type f -name '*.cpp' -print0 |
      xargs -0 -r grep -ohE '\bTEST(_F|_P)?\( *[A-Za-z0-9_]+, *[A-Za-z0-9_]+' |
      sed -E 's/^TEST(_F|_P)?\( *([A-Za-z0-9_]+), *([A-Za-z0-9_]+)/\2.\3/'
    find "$root/tests" \( -path "$root/tests/docs" \) -prune -o -name CMakeLists.txt -print0 |
      xargs -0 -r grep -ohE 'NAME +[A-Za-z0-9_.]+' | sed -E 's/^NAME +//'
  } | sort -u)

# Whether name part $1 occurs as a word of the code (a leading or trailing _
# marks a part of a word).
ident_known() {
  local n=$1
  [ -n "${idents[$n]:-}" ] && return 0
  case "$n" in
    _*) grep -q -- "$n\$" <<< "$ident_list" && return 0 ;;
    *_) grep -q -- "^$n" <<< "$ident_list" && return 0 ;;
  esac
  return 1
}

check_code_name() {
  local page=$1 line=$2 n=$3 part
  checked=$((checked + 1))
  local rest=$n
  while :; do
    part=${rest%%::*}
    if [ -n "$part" ] && ! ident_known "$part"; then
      report "$page" "$line" "$n" "no such name in the code ($part)"
      return 0
    fi
    [ "$rest" = "${rest#*::}" ] && break
    rest=${rest#*::}
  done
}

# Test name $3 (a glob, or with $4 = regex an extended regular expression)
# must match a test of tests/.
check_test_name() {
  local page=$1 line=$2 n=$3 kind=${4:-glob} t
  checked=$((checked + 1))
  if [ "$kind" = regex ]; then
    grep -qE -- "$n" <<< "$test_names" && return 0
  else
    while IFS= read -r t; do
      # shellcheck disable=SC2053
      [[ "$t" == $n ]] && return 0
    done <<< "$test_names"
  fi
  report "$page" "$line" "$n" "no test of that name in tests/"
}

dead=0
checked=0
declare -A reported
report() {  # page line path why; a path found by two of the scans once
  [ -n "${reported[$1:$2:$3]:-}" ] && return 0
  reported[$1:$2:$3]=1
  echo "$1:$2: $3: $4"
  dead=$((dead + 1))
}

# The anchors of the headings of page $1, one a line.
anchors() {
  sed -n 's/^#\{1,6\} \{1,\}//p' "$1" |
    tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

# Whether path $2 (relative) exists under folder $1: as it stands, as the
# source of a program (.cpp), or as a wildcard that matches a file.
exists_under() {
  local base=$1 p=$2
  [ -e "$base/$p" ] && return 0
  [ -e "$base/$p.cpp" ] && return 0
  case "$p" in
    *'*'*) compgen -G "$base/$p" > /dev/null && return 0 ;;
  esac
  return 1
}

# Checks a path with a folder in it, named on line $2 of page $1.
check_folder_path() {
  local page=$1 line=$2 p=$3
  local dir=${page%/*} first base found=0 known=0
  p=${p#./}
  first=${p%%/*}
  for base in "$root" "$root/src" "$root/src/core" "$root/src/kiro_simulator" "$dir"; do
    if [ -d "$base/$first" ]; then
      known=1
      if exists_under "$base" "$p"; then found=1; break; fi
    fi
  done
  [ "$known" = 1 ] || return 0  # not a path of the source tree
  checked=$((checked + 1))
  [ "$found" = 1 ] || report "$page" "$line" "$p" "no such file or folder"
}

check_bare_name() {
  local page=$1 line=$2 n=$3
  checked=$((checked + 1))
  [ -n "${names[$n]:-}" ] || report "$page" "$line" "$n" "no file of this name in the source tree"
}

for page in "${pages[@]}"; do
  case "$page" in /*) ;; *) page=$PWD/$page ;; esac
  [ -f "$page" ] || { echo "$page: no such page"; dead=$((dead + 1)); continue; }
  dir=${page%/*}
  # Markdown links.
  while IFS=: read -r line target; do
    target=${target#*](}
    target=${target%)}
    case "$target" in http://*|https://*|mailto:*) continue ;; esac
    file=${target%%#*}
    anchor=""
    [ "$file" != "$target" ] && anchor=${target#*#}
    checked=$((checked + 1))
    if [ -z "$file" ]; then
      dest=$page
    else
      dest=$dir/$file
      if [ ! -e "$dest" ]; then
        report "$page" "$line" "$target" "the link's target does not exist"
        continue
      fi
    fi
    if [ -n "$anchor" ] && ! anchors "$dest" | grep -qxF -- "$anchor"; then
      report "$page" "$line" "$target" "no heading of that anchor in $(basename "$dest")"
    fi
  done < <(grep -no '\]([^) ]*)' "$page")
  # Words of code spans that hold a folder.
  while IFS=: read -r line span; do
    span=${span#\`}
    span=${span%\`}
    for w in $span; do
      case "$w" in
        build/*|/*|-*|*'<'*|*'>'*|*'$'*|*'%'*|*'{'*|*'('*|*':'*) continue ;;
        */*) ;;
        *) continue ;;
      esac
      [[ "$w" =~ ^[A-Za-z0-9_.*/-]+$ ]] || continue
      check_folder_path "$page" "$line" "$w"
    done
  done < <(grep -no '`[^`]*`' "$page")
  # Names of code and test names in code spans.
  while IFS=: read -r line span; do
    span=${span#\`}
    span=${span%\`}
    span=${span%%(*}
    if [[ "$span" =~ ^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$ ]]; then
      if [[ "$span" == *_* || "$span" == *::* || "$span" =~ [a-z][A-Z] ]]; then
        check_code_name "$page" "$line" "$span"
      fi
    elif [[ "$span" =~ ^[A-Z][A-Za-z0-9]*\.[A-Za-z0-9*]*[a-z][A-Za-z0-9*]*$ ]]; then
      check_test_name "$page" "$line" "$span"
    fi
  done < <(grep -no '`[^`]*`' "$page")
  # Test filters of the commands.
  while IFS=: read -r line f; do
    f=${f#--gtest_filter=}
    f=${f//\'/}
    f=${f//\"/}
    check_test_name "$page" "$line" "$f"
  done < <(grep -noE -- "--gtest_filter=['\"]?[A-Za-z0-9_.*]+" "$page")
  while IFS=: read -r line f; do
    f=${f#-R }
    f=${f//\'/}
    check_test_name "$page" "$line" "$f" regex
  done < <(grep -noE -- "ctest [^|]*-R '[^']+'" "$page" | sed -E "s/^([0-9]+):.*-R '([^']+)'.*/\1:\2/")
  # File names of sources, scripts, scenes and pages anywhere in the text.
  while IFS=: read -r line p; do
    case "$p" in
      build/*|/*) continue ;;
      */*) check_folder_path "$page" "$line" "$p" ;;
      *) check_bare_name "$page" "$line" "$p" ;;
    esac
  done < <(grep -noE '(^|[^A-Za-z0-9_./<>*-])[A-Za-z0-9_./-]*[A-Za-z0-9_]\.(cpp|hpp|sh|scene|cmake|md)\b' "$page" |
           sed -E 's/^([0-9]+):[^A-Za-z0-9_./-]?/\1:/' | grep -v '^[0-9]*:\.\.\.$')
done

if [ "$checked" = 0 ]; then
  echo "check_paths: no path found to check in ${pages[*]}"
  exit 1
fi
if [ "$dead" != 0 ]; then
  echo "check_paths: $dead dead path(s) among $checked checked"
  exit 1
fi
echo "check_paths: $checked paths and links checked, none dead"
