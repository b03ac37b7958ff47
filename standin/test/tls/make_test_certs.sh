#!/usr/bin/env bash
# Makes the certificates the forwarding tests serve https with: a test CA, a server
# certificate for 127.0.0.1 and localhost signed by it, and an unrelated second CA. They are
# for tests only and valid from 2000 to 2100, so the files are made once and kept in the
# tree (whatever a machine's clock says); run this again only to replace them.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# openssl ca is the one command of OpenSSL 3.0 that takes a start date.
cat >"$work/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
dir = $work
database = $work/index.txt
serial = $work/serial
new_certs_dir = $work
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
subjectAltName = IP:127.0.0.1,DNS:localhost
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
CNF
: >"$work/index.txt"
echo 1000 >"$work/serial"
sign() {  # sign CSR OUT EXTENSION [CA_CERT CA_KEY | selfsign KEY]
  local csr=$1 out=$2 ext=$3
  shift 3
  local args=()
  if [ "$1" = selfsign ]; then args=(-selfsign -keyfile "$2"); else args=(-cert "$1" -keyfile "$2"); fi
  openssl ca -batch -notext -config "$work/ca.cnf" -extensions "$ext" -startdate 20000101000000Z \
    -enddate 21000101000000Z "${args[@]}" -in "$csr" -out "$out" 2>/dev/null
}
request() {  # request KEY CSR SUBJECT
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1" -out "$2" -subj "$3" 2>/dev/null
}

request "$work/ca.key" "$work/ca.csr" "/CN=VELTO test CA"
sign "$work/ca.csr" ca.pem ca_ext selfsign "$work/ca.key"
request "$work/other.key" "$work/other.csr" "/CN=VELTO other test CA"
sign "$work/other.csr" other-ca.pem ca_ext selfsign "$work/other.key"
request server.key "$work/server.csr" "/CN=127.0.0.1"
sign "$work/server.csr" server.pem server_ext ca.pem "$work/ca.key"
