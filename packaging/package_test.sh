#!/usr/bin/env bash
# Builds the Debian package from the build tree in $1, checks what it holds,
# and runs the packaged program from an unpacked copy through a symbolic link,
# as /usr/bin/kestrin would be.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
deb=$(ls "$work"/kestrin_*.deb)

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./opt/kestrin/kestrin ./opt/kestrin/app.ini; do
  grep -qx "$f" <<<"$contents" || { echo "package lacks $f"; echo "$contents"; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Package)" = kestrin ] || { echo "wrong package name"; exit 1; }
# Lists are read whole before they are searched: a reader that stops at the
# first match would end the writer with SIGPIPE, which pipefail reports.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tf -)
grep -qx './conffiles' <<<"$control" || { echo "no conffiles"; echo "$control"; exit 1; }

dpkg-deb -x "$deb" "$work/root"
app=$work/root/opt/kestrin
# Point the packaged settings at this sandbox, keeping the file's layout.
sed -i "s|^TrapFile = .*|TrapFile = $work/traps|; s|^LogSavePath = .*|LogSavePath = $work/log|" "$app/app.ini"
: >"$work/traps"
ln -s "$app/kestrin" "$work/kestrin-link"

version=$("$work/kestrin-link" -v)
version=${version%%$'\n'*}
[ "$version" = "Version: 1.0.0" ] || { echo "unexpected: $version"; exit 1; }
"$work/kestrin-link" alarm 10.0.0.7 6e6f6465 4c696e6b 646f776e
grep -Eq '^[0-9/]{10} [0-9:]{8} ZBXTRAP 10\.0\.0\.7 \[node\]\[Link\]\[down\]$' "$work/traps" \
  || { echo "no record:"; cat "$work/traps"; exit 1; }
ls "$work/log"/kestrin_*.log >/dev/null
echo "package ok: $(basename "$deb")"
