#!/usr/bin/env bash
# Creates the listener's TLS files in the configuration folder when none is there:
# a local certificate authority ("cert_chain.txt"), a server certificate for 127.0.0.1 and
# localhost issued by it followed by the authority ("cert.txt"), and the server's private
# key in PKCS#8 ("pkey.txt"). The authority's own key is thrown away once it has signed.
# The service itself never writes key material.
set -euo pipefail

config_dir="${TILVO_CONFIG_DIR:-$HOME/PelnorTilvo}"
ssl=""
if [ -f "$config_dir/config.txt" ]; then
  ssl=$(sed -n 's/^[[:space:]]*ssl[[:space:]]*=[[:space:]]*\(.*[^[:space:]]\)[[:space:]]*$/\1/p' \
        "$config_dir/config.txt" | tail -n 1)
fi
if [ -n "$ssl" ] && [ "$ssl" != "true" ]; then
  exit 0
fi
if [ -e "$config_dir/cert.txt" ] || [ -e "$config_dir/pkey.txt" ] || [ -e "$config_dir/cert_chain.txt" ]; then
  exit 0
fi

mkdir -p "$config_dir"
chmod 700 "$config_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077

openssl req -x509 -newkey rsa:2048 -nodes -days 825 -sha256 \
  -subj "/CN=Pelnor Tilvo local authority" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
cat > "$work/ext.cnf" <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EXT
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 825 -sha256 -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$work/server.key" -out "$config_dir/pkey.txt"
cat "$work/server.pem" "$work/ca.pem" > "$config_dir/cert.txt"
cp "$work/ca.pem" "$config_dir/cert_chain.txt"
chmod 600 "$config_dir/pkey.txt" "$config_dir/cert.txt" "$config_dir/cert_chain.txt"

echo "Created a self-signed listener certificate for 127.0.0.1 and localhost in $config_dir"
echo "(cert.txt, pkey.txt, cert_chain.txt). To make browsers trust it, import cert_chain.txt as an authority."
