#!/usr/bin/env bash
# The Debian package of the source tree in $1, built with dpkg-buildpackage
# from a copy of the tree, into the directory $2: the copy (kestrin/, where
# the build leaves its objects), the source package, the .deb, .changes and
# .buildinfo, and build.log. Left as it is when $2 holds the package of this
# very tree already: the files of the checkout, committed or not, their
# modes, and its git revision, whose digest $2/tree.sha256 records. So the
# build step makes the package once and the package test takes that one,
# and a package of another tree is never taken for this one's.
#
#   build_deb.sh SOURCE_DIR OUT_DIR
#
# dpkg-buildpackage builds with every core unless DEB_BUILD_OPTIONS says otherwise.
set -euo pipefail
src=$(cd "$1" && pwd)
mkdir -p "$(dirname "$2")"
out=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
# Both package tests may ask for it at once: one builds it, the other waits
# and takes that one.
exec 8>"$out.lock"
flock 8

in_git=no
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then in_git=yes; fi
# The tree as a tar stream; for the digest with owners and times fixed, so
# that only names, contents and modes count.
tree() {
  if [ "$in_git" = yes ]; then
    (cd "$src" && git ls-files -co --exclude-standard -z | tar --null -T - "$@" -cf -)
  else
    tar -C "$src" --exclude=./build "$@" -cf - .
  fi
}
digest=$({
  tree --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner
  [ "$in_git" = no ] || git -C "$src" rev-parse HEAD
} | sha256sum | cut -d' ' -f1)
if [ "$(cat "$out/tree.sha256" 2>/dev/null)" = "$digest" ] \
  && compgen -G "$out/kestrin_*_amd64.deb" >/dev/null; then
  echo "the package of this tree is built: $out"
  exit 0
fi

for tool in dpkg-buildpackage dh; do
  command -v "$tool" >/dev/null || { echo "$tool missing; run scripts/install-deps" >&2; exit 1; }
done
rm -rf "$out.new"
mkdir -p "$out.new/kestrin"
tree | tar -C "$out.new/kestrin" -xf -
# The build stamps read the revision from the checkout's git directory.
if [ "$in_git" = yes ]; then
  GIT_DIR=$(git -C "$src" rev-parse --absolute-git-dir)
  export GIT_DIR
fi
(cd "$out.new/kestrin" && dpkg-buildpackage -us -uc >"$out.new/build.log" 2>&1) \
  || { tail -50 "$out.new/build.log" >&2; echo "dpkg-buildpackage failed" >&2; exit 1; }
echo "$digest" >"$out.new/tree.sha256"
rm -rf "$out"
mv "$out.new" "$out"
echo "the package of this tree: $out"
