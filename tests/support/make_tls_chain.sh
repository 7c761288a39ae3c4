#!/usr/bin/env bash
# Makes a certificate chain for "localhost" in FOLDER, for the TLS tests:
#   make_tls_chain.sh FOLDER
# root.pem (a root CA: what a source trusts), and chain.pem for the server:
# a certificate for "localhost" signed by an intermediate CA, the
# intermediate, and the key, so the server sends its chain but not the root.
# RSA throughout: Wine's SChannel takes no ECDSA root.
set -euo pipefail
folder=$1
cd "$folder"
key() { openssl genrsa -out "$1" 2048 2>/dev/null; }
key root.key
openssl req -x509 -new -key root.key -days 2 -subj "/CN=Kestrova Test Root" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -out root.pem
key intermediate.key
openssl req -new -key intermediate.key -subj "/CN=Kestrova Test Intermediate" -out intermediate.csr
printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' \
  >intermediate.ext
openssl x509 -req -in intermediate.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2 \
  -extfile intermediate.ext -out intermediate.pem 2>/dev/null
key leaf.key
openssl req -new -key leaf.key -subj /CN=localhost -out leaf.csr
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >leaf.ext
openssl x509 -req -in leaf.csr -CA intermediate.pem -CAkey intermediate.key -CAcreateserial \
  -days 2 -extfile leaf.ext -out leaf.pem 2>/dev/null
cat leaf.pem intermediate.pem leaf.key >chain.pem
rm -f ./*.csr ./*.ext ./*.srl root.key intermediate.key
