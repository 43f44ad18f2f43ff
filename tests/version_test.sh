#!/usr/bin/env bash
# `kestrin -v` names the version of the newest debian/changelog entry, read
# as dpkg-buildpackage reads it: the program and its package never disagree.
#
#   version_test.sh KESTRIN CHANGELOG
set -euo pipefail
want="Version: $(dpkg-parsechangelog -l "$2" -S Version)"
out=$("$1" -v)
got=${out%%$'\n'*}
if [ "$got" != "$want" ]; then
  echo "kestrin -v says \"$got\", debian/changelog \"$want\""
  exit 1
fi
echo "$got"
