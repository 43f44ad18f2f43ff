#!/bin/sh
# The keys and certificates of the TLS unit tests, made once per build with
# the openssl command: a CA, a server and a client certificate from it,
# servers with names that RFC 4514 escapes, a server certificate from
# another CA, revocation lists, pre-shared keys and a named pipe where a
# key file belongs.
#   make_test_pki.sh OPENSSL DIR
# Made in a scratch directory and renamed into place, so that a build cut
# short leaves no half of them; valid for a century, so that an old build
# tree's tests do not fail on expired certificates.
set -eu
openssl=$1 dir=$2
rm -rf "$dir" "$dir.new"
mkdir -p "$dir.new"
cd "$dir.new"
run() { "$openssl" "$@" >/dev/null 2>&1 || { echo "failed: openssl $*" >&2; exit 1; }; }
days=36500
authority() {  # NAME SUBJECT
  run req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.crt" -days $days -subj "$2"
}
leaf() {  # NAME CA SUBJECT
  run req -utf8 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$3"
  run x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -out "$1.crt" -days $days
}
authority ca /CN=Test-CA
authority other /CN=Other-CA
leaf server ca /O=Example/CN=server
leaf client ca /CN=client
leaf stranger other /CN=server
# Names with the characters RFC 4514 escapes, and one in Chinese.
leaf odd ca '/O=Example, Inc./OU=a\+b;c <d> \"e\"/CN=#server '
leaf chinese ca '/O=示例/CN=服务器'
leaf mail ca /C=CN/CN=server/emailAddress=ops@example.com
# Revocation lists of the CA: one that revokes the server's certificate,
# one that revokes nothing.
: >index.txt
: >none.txt
for db in index none; do
  printf '[ca]\ndefault_ca=c\n[c]\ndatabase=%s.txt\ndefault_md=sha256\ndefault_crl_days=%s\n' \
    "$db" $days >"$db.cnf"
done
run ca -config index.cnf -keyfile ca.key -cert ca.crt -revoke server.crt
run ca -config index.cnf -keyfile ca.key -cert ca.crt -gencrl -out revoked.crl
run ca -config none.cnf -keyfile ca.key -cert ca.crt -gencrl -out none.crl
echo 8f1c2a9e4b7d6f0312a5c8e9b0d4f6a1 >key.psk
echo 00000000000000000000000000000000 >wrong.psk
# Opening a named pipe to read would wait for a writer for ever.
mkfifo fifo
chmod 0600 ./*.key key.psk wrong.psk
cd ..
mv "$dir.new" "$dir"
touch "$dir/made"
