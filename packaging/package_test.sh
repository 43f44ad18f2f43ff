#!/usr/bin/env bash
# The Debian package of the source tree in $1, as the build step made it in
# the build tree $2 (build_deb.sh, which makes it here when it is missing or
# of another tree), checked with lintian; then installed on this machine, set
# up as the operator's guide says, upgraded, removed and purged, with checks
# of what is there after each step.
#
#   package_test.sh SOURCE_DIR BUILD_DIR
#
# Needs root and the packages of scripts/install-deps (exit 77, a skip,
# without them). It refuses to run where kestrin is installed or the guide's
# trap directory exists, and puts back what it changed: the test user, the
# group kestrin (when it made it), the trap directory, the drop-in files.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the package test installs the package and needs root"
  exit 77
fi
export PATH=$PATH:/usr/sbin:/sbin
for tool in dpkg-buildpackage dh lintian logrotate systemd-tmpfiles runuser zabbix_server python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool missing; run scripts/install-deps"
    exit 77
  fi
done

# Other runs of this test on the machine wait for this one.
mkdir -p /run/lock
exec 9>/run/lock/kestrin-package-test.lock
flock 9

traps_dir=/var/lib/zabbix/snmptraps
traps=$traps_dir/snmptraps.log
rotate_conf=/etc/logrotate.d/kestrin-snmptraps
server_conf_dir=/etc/zabbix/zabbix_server.conf.d
server_conf=$server_conf_dir/kestrin.conf
caller=kestrin-pkgtest
# A run that was killed leaves its test user behind: what is left then is
# that run's, and goes.
if id "$caller" >/dev/null 2>&1; then
  echo "removing what a killed run left"
  dpkg --purge kestrin >/dev/null 2>&1 || true
  userdel "$caller" >/dev/null 2>&1 || true
  rm -rf "$traps_dir" "$rotate_conf" "$server_conf"
fi
status=$(dpkg-query -W -f='${Status}' kestrin 2>/dev/null || true)
if [ -n "$status" ] && [ "$status" != "unknown ok not-installed" ]; then
  echo "kestrin is installed on this machine; the package test would remove it"
  exit 1
fi
for p in "$traps_dir" "$rotate_conf" "$server_conf"; do
  if [ -e "$p" ]; then
    echo "$p exists; the package test makes it itself and removes it afterwards"
    exit 1
  fi
done
group_existed=$(getent group kestrin >/dev/null && echo yes || echo no)
server_conf_dir_existed=$([ -d "$server_conf_dir" ] && echo yes || echo no)

work=$build/package
cleanup() {
  dpkg --purge kestrin >/dev/null 2>&1 || true
  userdel "$caller" >/dev/null 2>&1 || true
  [ "$group_existed" = yes ] || groupdel kestrin >/dev/null 2>&1 || true
  rm -rf "$traps_dir" "$rotate_conf" "$server_conf"
  [ "$server_conf_dir_existed" = yes ] || rmdir "$server_conf_dir" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}
# Outputs and lists are read whole before they are searched: a reader that
# stops at the first match would end the writer with SIGPIPE, which pipefail
# reports.
expect_mode() {  # PATH "MODE OWNER GROUP"
  local got
  got=$(stat -c '%a %U %G' "$1")
  [ "$got" = "$2" ] || fail "$1 is $got, not $2"
}
gone() {
  for p in "$@"; do
    if [ -e "$p" ] || [ -L "$p" ]; then fail "$p is still there"; fi
  done
}
hex() { printf %s "$1" | od -An -tx1 | tr -d ' \n'; }
# dpkg takes no input: a question would end it at the end of standard input.
dpkg_noninteractive() {
  DEBIAN_FRONTEND=noninteractive dpkg "$@" </dev/null
}

echo "== building"
# The package that the build step made of this very tree (build_deb.sh), or
# made now when there is none or it is another tree's.
rm -rf "$work"
mkdir -p "$work"
pkg=$build/deb
"$src/packaging/build_deb.sh" "$src" "$pkg" >"$work/build.log" 2>&1 \
  || { cat "$work/build.log"; fail "building the package"; }
deb1=$pkg/kestrin_1.0.0_amd64.deb
[ -f "$deb1" ] || fail "no $deb1: $(ls "$pkg")"

echo "== lintian (info tags are listed; an error or warning fails)"
lintian --display-info --fail-on error,warning "$pkg"/kestrin_1.0.0_amd64.changes \
  || fail "lintian"

echo "== the README's install steps beside a Zabbix server or proxy (apt-get -s)"
# What apt would do on a machine whose Zabbix is another package than the
# test stack's: the machine's package status with its Zabbix server or proxy
# packages replaced by that one.
candidate() { apt-cache policy "$1" | sed -n 's/^  Candidate: //p'; }
awk -v RS= -v ORS='\n\n' '!/^Package: zabbix-(server|proxy)-/' /var/lib/dpkg/status >"$work/status.base"
for site in zabbix-server-mysql zabbix-proxy-sqlite3; do
  version=$(candidate "$site")
  [ -n "$version" ] && [ "$version" != "(none)" ] || fail "apt knows no $site"
  status_file=$work/status.$site
  { cat "$work/status.base"
    printf 'Package: %s\nStatus: install ok installed\nPriority: optional\nSection: net\n' "$site"
    printf 'Architecture: amd64\nVersion: %s\nDescription: the site'"'"'s Zabbix\n\n' "$version"
  } >"$status_file"
  sim() { apt-get -o Dir::State::status="$status_file" -s "$@" 2>&1; }
  # The test stack would take it away: the simulation sees the conflict.
  plan=$(sim install zabbix-server-pgsql) || true
  grep -q "^Remv $site " <<<"$plan" || fail "the simulation with $site removes nothing for the test stack: $plan"
  for step in "build-dep $pkg/kestrin" "install $deb1"; do
    plan=$(cd "$work" && sim $step) || fail "apt-get -s $step with $site: $plan"
    if grep -q '^Remv ' <<<"$plan"; then
      fail "apt-get $step would remove on a machine with $site: $(grep '^Remv ' <<<"$plan")"
    fi
  done
done

# The second version: new shipped defaults, the same program; the first
# package with its version and its app.ini changed, so that the program is
# not compiled again for it.
dpkg-deb -R "$deb1" "$work/v2"
sed -i 's/^Version: 1\.0\.0$/Version: 1.0.0+1/' "$work/v2/DEBIAN/control"
grep -qx 'Version: 1.0.0+1' "$work/v2/DEBIAN/control" || fail "no version in $deb1's control file"
echo '; defaults of version 1.0.0+1' >>"$work/v2/usr/share/kestrin/app.ini"
(cd "$work/v2" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort \
  | xargs md5sum >DEBIAN/md5sums)
deb2=$work/kestrin_1.0.0+1_amd64.deb
dpkg-deb --root-owner-group -b "$work/v2" "$deb2" >/dev/null || fail "dpkg-deb of the second version"

echo "== install"
dpkg_noninteractive -i "$deb1" >/dev/null
owner=$(dpkg-query -S /usr/bin/kestrin)
[ "$owner" = "kestrin: /usr/bin/kestrin" ] || fail "/usr/bin/kestrin owned by: $owner"
[ "$(readlink /usr/bin/kestrin)" = ../lib/kestrin/kestrin ] || fail "/usr/bin/kestrin -> $(readlink /usr/bin/kestrin)"
[ "$(readlink /usr/lib/kestrin/app.ini)" = /etc/kestrin/app.ini ] || fail "app.ini link"
cmp -s /etc/kestrin/app.ini /usr/share/kestrin/app.ini || fail "/etc/kestrin/app.ini is not the defaults"
conffiles=$(dpkg-query -W -f='${Conffiles}' kestrin)
[ -z "$conffiles" ] || fail "conffiles: $conffiles"
defaults=$(cat /etc/kestrin/app.ini)
grep -qx 'TrapFile = /var/lib/zabbix/snmptraps/snmptraps.log' <<<"$defaults" || fail "default TrapFile"
getent group kestrin >/dev/null || fail "no group kestrin"
expect_mode /var/log/kestrin "2775 root kestrin"
[ -f /usr/lib/tmpfiles.d/kestrin.conf ] || fail "no tmpfiles rule"
[ -f /usr/share/man/man1/kestrin.1.gz ] || fail "no manual page"
for template in kestrin.yaml kestrin-discovery.yaml kestrin-7.0.yaml kestrin-discovery-7.0.yaml; do
  cmp -s "/usr/share/kestrin/templates/$template" "$src/templates/$template" || fail "$template not in the package"
done
version=$(kestrin -v)
[ "${version%%$'\n'*}" = "Version: 1.0.0" ] || fail "kestrin -v: $version"
# The program's version is the package's: both come from the changelog.
[ "${version%%$'\n'*}" = "Version: $(dpkg-query -W -f='${Version}' kestrin)" ] \
  || fail "kestrin -v: $version; the package is $(dpkg-query -W -f='${Version}' kestrin)"
# The package build takes its times from the changelog's newest entry.
stamp=$(LC_ALL=C date -u -d "$(dpkg-parsechangelog -l "$src/debian/changelog" -S Date)" +%Y-%m-%d_%I:%M:%S%p)
[ "${version##*$'\n'}" = "UTC Build Time: $stamp" ] || fail "kestrin -v: $version, not built at $stamp"

echo "== the guide's setup"
useradd --system --no-create-home --shell /usr/sbin/nologin "$caller"
# The commands as the guide shows them, with the test's caller.
adduser "$caller" kestrin >/dev/null
install -d -m 0711 /var/lib/zabbix/snmptraps
install -m 0620 -o zabbix -g kestrin /dev/null /var/lib/zabbix/snmptraps/snmptraps.log
install -d /etc/zabbix/zabbix_server.conf.d
install -m 0644 /usr/share/doc/kestrin/examples/zabbix-kestrin.conf /etc/zabbix/zabbix_server.conf.d/kestrin.conf
install -m 0644 /usr/share/doc/kestrin/examples/kestrin-snmptraps /etc/logrotate.d/kestrin-snmptraps

runuser -u "$caller" -- kestrin alarm 10.0.0.7 "$(hex node-a)" "$(hex 'Link down')" "$(hex 'port 3')"
records=$(cat "$traps")
grep -Eqx '[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ZBXTRAP 10\.0\.0\.7 \[node-a\]\[Link down\]\[port 3\]' <<<"$records" \
  || fail "no record in $traps: $records"
day=/var/log/kestrin/kestrin_$(date +%Y%m%d).log
[ "$(stat -c "%U %G" "$day")" = "$caller kestrin" ] || fail "$day belongs to $(stat -c "%U %G" "$day")"
# The server's user reads the trap file; others may not.
read_by_zabbix=$(runuser -u zabbix -- cat "$traps")
[ "$read_by_zabbix" = "$records" ] || fail "zabbix cannot read $traps"
if runuser -u nobody -- cat "$traps" >/dev/null 2>&1; then fail "nobody can read $traps"; fi

# The Zabbix server with the drop-in stores what kestrin sends.
python3 "$src/tests/e2e/installed.py" "$caller" || fail "the server did not store kestrin's events"
grep -q "^Port = [0-9]" /etc/kestrin/app.ini || fail "Port not set"
edited=$(cat /etc/kestrin/app.ini)

# A directory that shuts the caller out: the alarm fails with an ERROR entry.
chown zabbix:zabbix "$traps_dir"
chmod 0750 "$traps_dir"
runuser -u "$caller" -- kestrin alarm 10.0.0.6 "$(hex node-x)" "$(hex down)" "$(hex 'port 9')"
chown root:root "$traps_dir"
chmod 0711 "$traps_dir"
log=$(cat "$day")
grep -q "^\[ERROR\].*文件打开失败.*$traps: permission denied" <<<"$log" || fail "no permission error: $log"

# A failed delivery, found as the guide finds it.
sed -i 's/^Port = .*/Port = 1/' /etc/kestrin/app.ini
runuser -u "$caller" -- kestrin monitor node-a 42 StoragePool01 x y
sed -i "s/^Port = 1\$/$(grep '^Port = ' <<<"$edited")/" /etc/kestrin/app.ini
[ "$(cat /etc/kestrin/app.ini)" = "$edited" ] || fail "Port not put back"
errors=$(grep -h '^\[ERROR\]' /var/log/kestrin/kestrin_*.log)
grep -q '发送失败: dial tcp 127\.0\.0\.1:1: connect: connection refused\]$' <<<"$errors" \
  || fail "no failed delivery among the ERROR entries: $errors"

# A single caller may own the trap file instead, with the group zabbix.
chown "$caller:zabbix" "$traps"
chmod 0640 "$traps"
runuser -u "$caller" -- kestrin alarm 10.0.0.5 "$(hex node-y)" "$(hex up)" "$(hex 'port 8')"
read_by_zabbix=$(runuser -u zabbix -- cat "$traps")
grep -q 'ZBXTRAP 10\.0\.0\.5 \[node-y\]' <<<"$read_by_zabbix" || fail "0640 caller:zabbix: no record"
chown zabbix:kestrin "$traps"
chmod 0620 "$traps"

echo "== the flush timer"
# Shipped per caller user, enabled as the guide enables it, and verified for
# the test's caller; systemd-analyze's warnings fail the test too. The manual
# page its Documentation names is checked above, not by man here.
units=/lib/systemd/system
for unit in kestrin-flush@.service kestrin-flush@.timer; do
  [ -f "$units/$unit" ] || fail "no $units/$unit"
done
[ -f /usr/share/doc/kestrin/examples/kestrin-flush.cron ] || fail "no cron example"
[ -f /usr/share/doc/kestrin/README.Debian ] || fail "no README.Debian"
if command -v systemd-analyze >/dev/null; then
  verified=$(systemd-analyze verify --man=no "$units/kestrin-flush@$caller.timer" \
    "$units/kestrin-flush@$caller.service" 2>&1) || fail "systemd-analyze verify: $verified"
  [ -z "$verified" ] || fail "systemd-analyze verify: $verified"
  systemctl enable "kestrin-flush@$caller.timer" >/dev/null 2>&1 || fail "systemctl enable"
  [ -L "/etc/systemd/system/timers.target.wants/kestrin-flush@$caller.timer" ] \
    || fail "kestrin-flush@$caller.timer not enabled"
else
  echo "not verified: no systemd-analyze (systemd-standalone-tmpfiles in the place of systemd)"
fi

echo "== rotation of the trap file"
logrotate --state "$work/logrotate.state" --force /etc/logrotate.d/kestrin-snmptraps
expect_mode "$traps" "620 zabbix kestrin"
[ ! -s "$traps" ] || fail "the new trap file is not empty"
grep -q 'ZBXTRAP 10\.0\.0\.7' "$traps.1" || fail "the rotated file lacks the record"
runuser -u "$caller" -- kestrin alarm 10.0.0.8 "$(hex node-b)" "$(hex up)" "$(hex 'port 4')"
grep -q 'ZBXTRAP 10\.0\.0\.8 \[node-b\]' "$traps" || fail "no record in the new trap file"

echo "== old day files"
touch -d '15 days ago' /var/log/kestrin/kestrin_20000101.log
touch -d '13 days ago' /var/log/kestrin/kestrin_20000102.log
systemd-tmpfiles --clean kestrin.conf
gone /var/log/kestrin/kestrin_20000101.log
[ -f /var/log/kestrin/kestrin_20000102.log ] || fail "a day file of 13 days was removed"
[ -f "$day" ] || fail "today's log was removed"

echo "== a check as root, then the callers"
# Whoever makes the day's file, the callers go on writing it: `kestrin
# check` as root makes it here, then an alarm as the caller.
mv "$day" "$work/day.log"
kestrin check >"$work/check-as-root.out" 2>&1 || true  # its findings do not matter here
[ -f "$day" ] || fail "kestrin check as root made no day file: $(cat "$work/check-as-root.out")"
made=$(stat -c '%a %U %G' "$day")
status=0
runuser -u "$caller" -- kestrin alarm 10.0.0.3 "$(hex node-r)" "$(hex up)" "$(hex 'port 6')" \
  2>"$work/alarm-after-root.err" || status=$?
[ "$status" = 0 ] || fail "an alarm as $caller after root's check ended with $status" \
  "($(cat "$work/alarm-after-root.err")); the day file root made is $made"
grep -q 'ZBXTRAP 10\.0\.0\.3 \[node-r\]' "$traps" || fail "no record of the caller's alarm after root's check"
grep -q '^\[INFO\].*\[alarm\]$' "$day" || fail "the caller's run wrote nothing to the day file root made"
# No execute bits, and writable by the directory's group whatever the umask.
perm=$(stat -c '%a' "$day")
(( (8#$perm & 8#111) == 0 && (8#$perm & 8#020) != 0 )) || fail "the day file root made is $made"
rm "$day"
mv "$work/day.log" "$day"

# The same after an alarm as root: the callers' runs of the day go on.
mv "$day" "$work/day.log"
kestrin alarm 10.0.0.4 "$(hex node-z)" "$(hex up)" "$(hex 'port 7')"
status=0
runuser -u "$caller" -- kestrin alarm 10.0.0.4 "$(hex node-z)" "$(hex up)" "$(hex 'port 7')" 2>/dev/null || status=$?
[ "$status" = 0 ] || fail "a caller's run after root's made the day file ended with $status"
mv "$work/day.log" "$day"

echo "== upgrade"
dpkg_noninteractive -i "$deb2" >/dev/null
[ "$(dpkg-query -W -f='${Version}' kestrin)" = 1.0.0+1 ] || fail "not upgraded"
[ "$(cat /etc/kestrin/app.ini)" = "$edited" ] || fail "the upgrade changed /etc/kestrin/app.ini"
grep -q 'defaults of version 1.0.0+1' /usr/share/kestrin/app.ini || fail "new defaults not shipped"
expect_mode /var/log/kestrin "2775 root kestrin"
[ -f "$day" ] || fail "the upgrade removed the log"
runuser -u "$caller" -- kestrin alarm 10.0.0.9 "$(hex node-c)" "$(hex up)" "$(hex 'port 5')"
grep -q 'ZBXTRAP 10\.0\.0\.9 \[node-c\]' "$traps" || fail "no record after the upgrade"

echo "== remove"
dpkg_noninteractive --remove kestrin >/dev/null
[ "$(dpkg-query -W -f='${Status}' kestrin)" = "deinstall ok config-files" ] || fail "status after remove"
gone /usr/bin/kestrin /usr/lib/kestrin /usr/share/kestrin /usr/lib/tmpfiles.d/kestrin.conf \
  /usr/share/man/man1/kestrin.1.gz /usr/share/doc/kestrin
gone /lib/systemd/system/kestrin-flush@.service /lib/systemd/system/kestrin-flush@.timer
[ "$(cat /etc/kestrin/app.ini)" = "$edited" ] || fail "remove changed /etc/kestrin/app.ini"
[ -f "$day" ] || fail "remove took the log"

echo "== purge"
dpkg_noninteractive --purge kestrin >/dev/null
if dpkg-query -W kestrin >/dev/null 2>&1; then fail "dpkg still knows kestrin"; fi
gone /etc/kestrin /var/log/kestrin
gone "/etc/systemd/system/timers.target.wants/kestrin-flush@$caller.timer"
# The group stays, as system groups do; the operator's trap file too.
getent group kestrin >/dev/null || fail "purge removed the group"
[ -f "$traps" ] || fail "purge removed the trap file"

echo "package ok: $(basename "$deb1"), $(basename "$deb2")"
