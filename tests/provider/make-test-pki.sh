#!/usr/bin/env bash
# Makes a throw-away certificate authority and a 127.0.0.1/localhost server certificate for
# the local provider, plus a second, untrusted authority with its own server certificate
# (used to check that an unknown authority is refused). Run at configure time; never committed.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
make_ca() { # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=$2" -keyout "$1.key" -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
make_server() { # name ca
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
    -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3650 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
make_ca ca "Velmo local test authority"
make_server server ca
make_ca rogue-ca "Unknown test authority"
make_server rogue-server rogue-ca
chmod 600 ./*.key
