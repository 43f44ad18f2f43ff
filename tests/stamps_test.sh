#!/usr/bin/env bash
# The revision in the build stamps, as cmake/stamps.cmake writes it for a
# tree: 40 hex digits for a clean checkout, the same with "-dirty" once a
# tracked file differs from the revision (a file git does not track changes
# nothing, as for `git describe --dirty`), and forty zeros outside a checkout.
#
#   stamps_test.sh CMAKE STAMPS_CMAKE
set -euo pipefail
cmake=$1
stamps=$2
if ! command -v git >/dev/null; then
  echo "skipped: git missing"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Only the trees made here: no repository of the caller's, above or by the
# environment, takes part.
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE
export GIT_CEILING_DIRECTORIES=$work

revision() {  # TREE: the gitHash the stamps give for it
  "$cmake" -DSOURCE_DIR="$1" -DOUTPUT="$work/stamps.cpp" -DVERSION=9.9 -P "$stamps"
  sed -n 's/^const char gitHash\[\] = "\(.*\)";$/\1/p' "$work/stamps.cpp"
}
fail() {
  echo "FAIL: $*"
  exit 1
}

tree=$work/tree
mkdir "$tree"
printf 'one\n' >"$tree/file"
git -C "$tree" init -q
git -C "$tree" add file
git -C "$tree" -c user.name=test -c user.email=test@test.invalid commit -q -m one
head=$(git -C "$tree" rev-parse HEAD)

[ "$(revision "$tree")" = "$head" ] || fail "clean tree: $(revision "$tree"), not $head"
printf 'new\n' >"$tree/untracked"
[ "$(revision "$tree")" = "$head" ] || fail "an untracked file: $(revision "$tree")"
printf 'two\n' >>"$tree/file"
[ "$(revision "$tree")" = "$head-dirty" ] || fail "changed file: $(revision "$tree")"
git -C "$tree" add file
[ "$(revision "$tree")" = "$head-dirty" ] || fail "staged change: $(revision "$tree")"
git -C "$tree" -c user.name=test -c user.email=test@test.invalid commit -q -m two
head=$(git -C "$tree" rev-parse HEAD)
[ "$(revision "$tree")" = "$head" ] || fail "after the commit: $(revision "$tree"), not $head"

plain=$work/plain
mkdir "$plain"
[ "$(revision "$plain")" = 0000000000000000000000000000000000000000 ] \
  || fail "outside a checkout: $(revision "$plain")"
echo "clean $head, dirty $head-dirty, none 0000000000000000000000000000000000000000"
