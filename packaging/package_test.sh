#!/usr/bin/env bash
# The Debian package of the source tree in $1, as the build step made it in
# the build tree $2 (build_deb.sh, which makes it here when it is missing or
# of another tree), installed, set up as the operator's guide says, upgraded,
# removed and purged, with checks of what is there after each step: on this
# machine, Debian 12 with its Zabbix 6.0, or (debian13) in a copy of the
# Debian 13 root that scripts/install-deps makes for the end-to-end tests,
# with its Zabbix 7.0. On this machine the package is also checked with
# lintian, the README's install steps are simulated beside other Zabbix
# packages, the flush timer is verified with systemd-analyze, and the
# guide's logrotate stanza and tmpfiles rule are run; the root has none of
# those programs, and the package's own files are the same on both.
#
#   package_test.sh SOURCE_DIR BUILD_DIR [debian13]
#
# Needs root and the packages of scripts/install-deps (exit 77, a skip,
# without them). It refuses to run where kestrin is installed or the guide's
# trap directory exists. On this machine it puts back what it changed: the
# test user, the group kestrin (when it made it), the trap directory, the
# drop-in files. The root's copy is an overlay on a tmpfs, mounted in a
# mount namespace of the test's own: it and every mount in it go with the
# test's last process, however the test ends, and the cached root is never
# written.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
system=${3:-this-machine}
case "$system" in
  this-machine | debian13) ;;
  *) echo "usage: package_test.sh SOURCE_DIR BUILD_DIR [debian13]" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the package test installs the package and needs root"
  exit 77
fi
export PATH=$PATH:/usr/sbin:/sbin
tools=(dpkg-buildpackage dh python3)
if [ "$system" = this-machine ]; then
  tools+=(lintian logrotate systemd-tmpfiles runuser zabbix_server)
else
  tools+=(unshare chroot psql openssl)
fi
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool missing; run scripts/install-deps"
    exit 77
  fi
done

# The system under test: its root as this process sees it ($R/PATH is its
# PATH), and on() runs a command there.
R=
on() { "$@"; }
if [ "$system" = debian13 ]; then
  # Where scripts/install-deps keeps it; the end-to-end tests read the same.
  lower=$(realpath "${KESTRIN_E2E_ROOT7:-/var/cache/kestrin-e2e/debian13}")
  if [ ! -x "$lower/usr/sbin/zabbix_server" ]; then
    echo "skipped: no Debian 13 root at $lower; run scripts/install-deps"
    exit 77
  fi
  if ! grep -qw overlay /proc/filesystems; then
    echo "skipped: this kernel has no overlay file system for the copy of the root"
    exit 77
  fi
  # The rest runs in a mount namespace of its own (exec keeps the PID).
  if [ "${KESTRIN_PACKAGE_TEST_NAMESPACE:-}" != "$$" ]; then
    KESTRIN_PACKAGE_TEST_NAMESPACE=$$ exec unshare --mount --propagation private -- \
      "$BASH" "$0" "$@"
  fi
  # Runs in this build tree wait for each other; the machine is not changed.
  exec 9>"$build/package-debian13.lock"
  flock 9
  # A tmpfs holds the overlay's upper layer and the test's files.
  mnt=$build/package-debian13
  R=$mnt/root
  work=$mnt/work
  on() { chroot "$R" "$@"; }
  cleanup() {
    umount -R "$mnt" 2>/dev/null || umount -R -l "$mnt" 2>/dev/null || true
    rmdir "$mnt" 2>/dev/null || true
  }
  trap cleanup EXIT
  # What a killed run left is the empty folder its tmpfs was mounted on.
  rm -rf --one-file-system "$mnt"
  mkdir "$mnt"
  mount -t tmpfs -o mode=0755 tmpfs "$mnt"
  mkdir "$mnt/upper" "$mnt/overlay-work" "$R"
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$mnt/upper,workdir=$mnt/overlay-work" "$R"
  mount -t proc proc "$R/proc"
  mount --rbind /dev "$R/dev"
else
  # Other runs of this test on the machine wait for this one.
  mkdir -p /run/lock
  exec 9>/run/lock/kestrin-package-test.lock
  flock 9
  work=$build/package
fi
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

traps_dir=/var/lib/zabbix/snmptraps
traps=$traps_dir/snmptraps.log
rotate_conf=/etc/logrotate.d/kestrin-snmptraps
server_conf_dir=/etc/zabbix/zabbix_server.conf.d
server_conf=$server_conf_dir/kestrin.conf
caller=kestrin-pkgtest
if [ "$system" = this-machine ]; then
  # A run that was killed leaves its test user behind: what is left then is
  # that run's, and goes.
  if id "$caller" >/dev/null 2>&1; then
    echo "removing what a killed run left"
    dpkg --purge kestrin >/dev/null 2>&1 || true
    userdel "$caller" >/dev/null 2>&1 || true
    rm -rf "$traps_dir" "$rotate_conf" "$server_conf"
  fi
fi
status=$(on dpkg-query -W -f='${Status}' kestrin 2>/dev/null || true)
if [ -n "$status" ] && [ "$status" != "unknown ok not-installed" ]; then
  echo "kestrin is installed on the system under test; the package test would remove it"
  exit 1
fi
for p in "$traps_dir" "$rotate_conf" "$server_conf"; do
  if [ -e "$R$p" ]; then
    echo "$R$p exists; the package test makes it itself and removes it afterwards"
    exit 1
  fi
done
if [ "$system" = this-machine ]; then
  group_existed=$(getent group kestrin >/dev/null && echo yes || echo no)
  server_conf_dir_existed=$([ -d "$server_conf_dir" ] && echo yes || echo no)
  cleanup() {
    dpkg --purge kestrin >/dev/null 2>&1 || true
    userdel "$caller" >/dev/null 2>&1 || true
    [ "$group_existed" = yes ] || groupdel kestrin >/dev/null 2>&1 || true
    rm -rf "$traps_dir" "$rotate_conf" "$server_conf"
    [ "$server_conf_dir_existed" = yes ] || rmdir "$server_conf_dir" 2>/dev/null || true
    rm -rf "$work"
  }
  trap cleanup EXIT
fi

fail() {
  echo "FAIL: $*"
  exit 1
}
# Outputs and lists are read whole before they are searched: a reader that
# stops at the first match would end the writer with SIGPIPE, which pipefail
# reports.
expect_mode() {  # PATH "MODE OWNER GROUP"
  local got
  got=$(on stat -c '%a %U %G' "$1")
  [ "$got" = "$2" ] || fail "$1 is $got, not $2"
}
gone() {
  for p in "$@"; do
    if [ -e "$R$p" ] || [ -L "$R$p" ]; then fail "$p is still there"; fi
  done
}
hex() { printf %s "$1" | od -An -tx1 | tr -d ' \n'; }
# dpkg takes no input: a question would end it at the end of standard input.
dpkg_noninteractive() {
  DEBIAN_FRONTEND=noninteractive on dpkg "$@" </dev/null
}
# The test's caller, as the guide's callers run kestrin.
as_caller() { on runuser -u "$caller" -- "$@"; }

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

if [ "$system" = this-machine ]; then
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
fi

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
dpkg-deb --root-owner-group -Znone -b "$work/v2" "$deb2" >/dev/null || fail "dpkg-deb of the second version"

# The packages as the system under test sees them.
if [ "$system" = debian13 ]; then
  cp "$deb1" "$deb2" "$R/tmp/"
  deb1=/tmp/${deb1##*/}
  deb2=/tmp/${deb2##*/}

  echo "== the README's install step in Debian 13 (apt-get -s)"
  # Its libgnutls30t64 provides libgnutls30; the root has no package lists,
  # so apt finds every dependency installed or none.
  plan=$(on apt-get -s install "$deb1" 2>&1) || fail "apt-get -s install $deb1: $plan"
  changes=$(grep -E '^(Inst|Remv) ' <<<"$plan" || true)
  [[ $changes == "Inst kestrin "* && $changes != *$'\n'* ]] \
    || fail "apt-get -s install $deb1 would do more than install kestrin: $plan"
fi

echo "== install"
dpkg_noninteractive -i "$deb1" >/dev/null
owner=$(on dpkg-query -S /usr/bin/kestrin)
[ "$owner" = "kestrin: /usr/bin/kestrin" ] || fail "/usr/bin/kestrin owned by: $owner"
[ "$(readlink "$R/usr/bin/kestrin")" = ../lib/kestrin/kestrin ] || fail "/usr/bin/kestrin -> $(readlink "$R/usr/bin/kestrin")"
[ "$(readlink "$R/usr/lib/kestrin/app.ini")" = /etc/kestrin/app.ini ] || fail "app.ini link"
cmp -s "$R/etc/kestrin/app.ini" "$R/usr/share/kestrin/app.ini" || fail "/etc/kestrin/app.ini is not the defaults"
conffiles=$(on dpkg-query -W -f='${Conffiles}' kestrin)
[ -z "$conffiles" ] || fail "conffiles: $conffiles"
defaults=$(cat "$R/etc/kestrin/app.ini")
grep -qx 'TrapFile = /var/lib/zabbix/snmptraps/snmptraps.log' <<<"$defaults" || fail "default TrapFile"
on getent group kestrin >/dev/null || fail "no group kestrin"
expect_mode /var/log/kestrin "2775 root kestrin"
[ -f "$R/usr/lib/tmpfiles.d/kestrin.conf" ] || fail "no tmpfiles rule"
[ -f "$R/usr/share/man/man1/kestrin.1.gz" ] || fail "no manual page"
for template in kestrin.yaml kestrin-discovery.yaml kestrin-7.0.yaml kestrin-discovery-7.0.yaml; do
  cmp -s "$R/usr/share/kestrin/templates/$template" "$src/templates/$template" || fail "$template not in the package"
done
version=$(on kestrin -v)
[ "${version%%$'\n'*}" = "Version: 1.0.0" ] || fail "kestrin -v: $version"
# The program's version is the package's: both come from the changelog.
[ "${version%%$'\n'*}" = "Version: $(on dpkg-query -W -f='${Version}' kestrin)" ] \
  || fail "kestrin -v: $version; the package is $(on dpkg-query -W -f='${Version}' kestrin)"
# The package build takes its times from the changelog's newest entry.
stamp=$(LC_ALL=C date -u -d "$(dpkg-parsechangelog -l "$src/debian/changelog" -S Date)" +%Y-%m-%d_%I:%M:%S%p)
[ "${version##*$'\n'}" = "UTC Build Time: $stamp" ] || fail "kestrin -v: $version, not built at $stamp"

echo "== the guide's setup"
on useradd --system --no-create-home --shell /usr/sbin/nologin "$caller"
# The commands as the guide shows them, with the test's caller.
on adduser "$caller" kestrin >/dev/null
on install -d -m 0711 /var/lib/zabbix/snmptraps
on install -m 0620 -o zabbix -g kestrin /dev/null /var/lib/zabbix/snmptraps/snmptraps.log
on install -d /etc/zabbix/zabbix_server.conf.d
on install -m 0644 /usr/share/doc/kestrin/examples/zabbix-kestrin.conf /etc/zabbix/zabbix_server.conf.d/kestrin.conf
on install -m 0644 /usr/share/doc/kestrin/examples/kestrin-snmptraps /etc/logrotate.d/kestrin-snmptraps

as_caller kestrin alarm 10.0.0.7 "$(hex node-a)" "$(hex 'Link down')" "$(hex 'port 3')"
records=$(cat "$R$traps")
grep -Eqx '[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ZBXTRAP 10\.0\.0\.7 \[node-a\]\[Link down\]\[port 3\]' <<<"$records" \
  || fail "no record in $traps: $records"
# The day as the system's clock and zone name it.
day=/var/log/kestrin/kestrin_$(on date +%Y%m%d).log
[ "$(on stat -c "%U %G" "$day")" = "$caller kestrin" ] || fail "$day belongs to $(on stat -c "%U %G" "$day")"
# The server's user reads the trap file; others may not.
read_by_zabbix=$(on runuser -u zabbix -- cat "$traps")
[ "$read_by_zabbix" = "$records" ] || fail "zabbix cannot read $traps"
if on runuser -u nobody -- cat "$traps" >/dev/null 2>&1; then fail "nobody can read $traps"; fi

# The Zabbix server with the drop-in stores what kestrin sends: this
# machine's 6.0, or the root's 7.0, run in the root.
if [ "$system" = debian13 ]; then
  zabbix=(KESTRIN_E2E_ZABBIX=7.0 KESTRIN_E2E_ROOT7="$R")
else
  zabbix=(KESTRIN_E2E_ZABBIX=6.0)
fi
env "${zabbix[@]}" python3 "$src/tests/e2e/installed.py" "$caller" \
  || fail "the server did not store kestrin's events"
grep -q "^Port = [0-9]" "$R/etc/kestrin/app.ini" || fail "Port not set"
edited=$(cat "$R/etc/kestrin/app.ini")

# A directory that shuts the caller out: the alarm fails with an ERROR entry.
on chown zabbix:zabbix "$traps_dir"
on chmod 0750 "$traps_dir"
as_caller kestrin alarm 10.0.0.6 "$(hex node-x)" "$(hex down)" "$(hex 'port 9')"
on chown root:root "$traps_dir"
on chmod 0711 "$traps_dir"
log=$(cat "$R$day")
grep -q "^\[ERROR\].*文件打开失败.*$traps: permission denied" <<<"$log" || fail "no permission error: $log"

# A failed delivery, found as the guide finds it.
sed -i 's/^Port = .*/Port = 1/' "$R/etc/kestrin/app.ini"
as_caller kestrin monitor node-a 42 StoragePool01 x y
sed -i "s/^Port = 1\$/$(grep '^Port = ' <<<"$edited")/" "$R/etc/kestrin/app.ini"
[ "$(cat "$R/etc/kestrin/app.ini")" = "$edited" ] || fail "Port not put back"
errors=$(grep -h '^\[ERROR\]' "$R"/var/log/kestrin/kestrin_*.log)
grep -q '发送失败: dial tcp 127\.0\.0\.1:1: connect: connection refused\]$' <<<"$errors" \
  || fail "no failed delivery among the ERROR entries: $errors"

# A single caller may own the trap file instead, with the group zabbix.
on chown "$caller:zabbix" "$traps"
on chmod 0640 "$traps"
as_caller kestrin alarm 10.0.0.5 "$(hex node-y)" "$(hex up)" "$(hex 'port 8')"
read_by_zabbix=$(on runuser -u zabbix -- cat "$traps")
grep -q 'ZBXTRAP 10\.0\.0\.5 \[node-y\]' <<<"$read_by_zabbix" || fail "0640 caller:zabbix: no record"
on chown zabbix:kestrin "$traps"
on chmod 0620 "$traps"

echo "== the flush timer"
# Shipped per caller user, enabled as the guide enables it, and verified for
# the test's caller; systemd-analyze's warnings fail the test too. The manual
# page its Documentation names is checked above, not by man here.
units=/lib/systemd/system
for unit in kestrin-flush@.service kestrin-flush@.timer; do
  [ -f "$R$units/$unit" ] || fail "no $units/$unit"
done
[ -f "$R/usr/share/doc/kestrin/examples/kestrin-flush.cron" ] || fail "no cron example"
[ -f "$R/usr/share/doc/kestrin/README.Debian" ] || fail "no README.Debian"
if [ "$system" = debian13 ]; then
  echo "not verified: the root has no systemd"
elif command -v systemd-analyze >/dev/null; then
  verified=$(systemd-analyze verify --man=no "$units/kestrin-flush@$caller.timer" \
    "$units/kestrin-flush@$caller.service" 2>&1) || fail "systemd-analyze verify: $verified"
  [ -z "$verified" ] || fail "systemd-analyze verify: $verified"
  systemctl enable "kestrin-flush@$caller.timer" >/dev/null 2>&1 || fail "systemctl enable"
  [ -L "/etc/systemd/system/timers.target.wants/kestrin-flush@$caller.timer" ] \
    || fail "kestrin-flush@$caller.timer not enabled"
else
  echo "not verified: no systemd-analyze (systemd-standalone-tmpfiles in the place of systemd)"
fi

if [ "$system" = this-machine ]; then
  echo "== rotation of the trap file"
  logrotate --state "$work/logrotate.state" --force /etc/logrotate.d/kestrin-snmptraps
  expect_mode "$traps" "620 zabbix kestrin"
  [ ! -s "$traps" ] || fail "the new trap file is not empty"
  grep -q 'ZBXTRAP 10\.0\.0\.7' "$traps.1" || fail "the rotated file lacks the record"
  as_caller kestrin alarm 10.0.0.8 "$(hex node-b)" "$(hex up)" "$(hex 'port 4')"
  grep -q 'ZBXTRAP 10\.0\.0\.8 \[node-b\]' "$traps" || fail "no record in the new trap file"

  echo "== old day files"
  touch -d '15 days ago' /var/log/kestrin/kestrin_20000101.log
  touch -d '13 days ago' /var/log/kestrin/kestrin_20000102.log
  systemd-tmpfiles --clean kestrin.conf
  gone /var/log/kestrin/kestrin_20000101.log
  [ -f /var/log/kestrin/kestrin_20000102.log ] || fail "a day file of 13 days was removed"
  [ -f "$day" ] || fail "today's log was removed"
fi

echo "== a check as root, then the callers"
# Whoever makes the day's file, the callers go on writing it: `kestrin
# check` as root makes it here, then an alarm as the caller.
mv "$R$day" "$work/day.log"
on kestrin check >"$work/check-as-root.out" 2>&1 || true  # its findings do not matter here
[ -f "$R$day" ] || fail "kestrin check as root made no day file: $(cat "$work/check-as-root.out")"
made=$(on stat -c '%a %U %G' "$day")
status=0
as_caller kestrin alarm 10.0.0.3 "$(hex node-r)" "$(hex up)" "$(hex 'port 6')" \
  2>"$work/alarm-after-root.err" || status=$?
[ "$status" = 0 ] || fail "an alarm as $caller after root's check ended with $status" \
  "($(cat "$work/alarm-after-root.err")); the day file root made is $made"
grep -q 'ZBXTRAP 10\.0\.0\.3 \[node-r\]' "$R$traps" || fail "no record of the caller's alarm after root's check"
grep -q '^\[INFO\].*\[alarm\]$' "$R$day" || fail "the caller's run wrote nothing to the day file root made"
# No execute bits, and writable by the directory's group whatever the umask.
perm=$(stat -c '%a' "$R$day")
(( (8#$perm & 8#111) == 0 && (8#$perm & 8#020) != 0 )) || fail "the day file root made is $made"
rm "$R$day"
mv "$work/day.log" "$R$day"

# The same after an alarm as root: the callers' runs of the day go on.
mv "$R$day" "$work/day.log"
on kestrin alarm 10.0.0.4 "$(hex node-z)" "$(hex up)" "$(hex 'port 7')"
status=0
as_caller kestrin alarm 10.0.0.4 "$(hex node-z)" "$(hex up)" "$(hex 'port 7')" 2>/dev/null || status=$?
[ "$status" = 0 ] || fail "a caller's run after root's made the day file ended with $status"
mv "$work/day.log" "$R$day"

echo "== upgrade"
dpkg_noninteractive -i "$deb2" >/dev/null
[ "$(on dpkg-query -W -f='${Version}' kestrin)" = 1.0.0+1 ] || fail "not upgraded"
[ "$(cat "$R/etc/kestrin/app.ini")" = "$edited" ] || fail "the upgrade changed /etc/kestrin/app.ini"
grep -q 'defaults of version 1.0.0+1' "$R/usr/share/kestrin/app.ini" || fail "new defaults not shipped"
expect_mode /var/log/kestrin "2775 root kestrin"
[ -f "$R$day" ] || fail "the upgrade removed the log"
as_caller kestrin alarm 10.0.0.9 "$(hex node-c)" "$(hex up)" "$(hex 'port 5')"
grep -q 'ZBXTRAP 10\.0\.0\.9 \[node-c\]' "$R$traps" || fail "no record after the upgrade"

echo "== remove"
dpkg_noninteractive --remove kestrin >/dev/null
[ "$(on dpkg-query -W -f='${Status}' kestrin)" = "deinstall ok config-files" ] || fail "status after remove"
gone /usr/bin/kestrin /usr/lib/kestrin /usr/share/kestrin /usr/lib/tmpfiles.d/kestrin.conf \
  /usr/share/man/man1/kestrin.1.gz /usr/share/doc/kestrin
gone /lib/systemd/system/kestrin-flush@.service /lib/systemd/system/kestrin-flush@.timer
[ "$(cat "$R/etc/kestrin/app.ini")" = "$edited" ] || fail "remove changed /etc/kestrin/app.ini"
[ -f "$R$day" ] || fail "remove took the log"

echo "== purge"
dpkg_noninteractive --purge kestrin >/dev/null
if on dpkg-query -W kestrin >/dev/null 2>&1; then fail "dpkg still knows kestrin"; fi
gone /etc/kestrin /var/log/kestrin
gone "/etc/systemd/system/timers.target.wants/kestrin-flush@$caller.timer"
# The group stays, as system groups do; the operator's trap file too.
on getent group kestrin >/dev/null || fail "purge removed the group"
[ -f "$R$traps" ] || fail "purge removed the trap file"

echo "package ok on $system: ${deb1##*/}, ${deb2##*/}"
