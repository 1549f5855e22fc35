#!/usr/bin/env bash
# The listener's TLS files in the configuration folder.
#
# When none is there it creates them: a local certificate authority ("cert_chain.txt"),
# name-constrained (critical nameConstraints) to 127.0.0.1 and localhost so that it can vouch
# for nothing else, a server certificate for those two names issued by it followed by the
# authority ("cert.txt"), and the server's private key in PKCS#8 ("pkey.txt"). The authority's
# own key is thrown away once it has signed. Files that this script made are made anew once
# the server certificate is within 30 days of its end; files of an installer are left alone.
#
# When certutil (NSS tools) is there, an authority this script has just made is added under
# the nickname "Pelnor Tilvo local authority" to the NSS database of the user (~/.pki/nssdb)
# and to that of each Firefox profile; without certutil the command that would do it is
# printed. With --trust the authority of files this script made is added again (a profile
# made later, certutil installed later); with --untrust it is removed from those databases.
# A renewal replaces the authority only in the databases that hold the old one, so neither a
# start nor a renewal trusts anything again once the user has removed it.
#
# The service itself never writes key material.
set -euo pipefail

config_dir="${TILVO_CONFIG_DIR:-$HOME/PelnorTilvo}"
certutil_cmd="${TILVO_CERTUTIL:-certutil}"
authority_name="Pelnor Tilvo local authority"
renew_seconds=$((30 * 24 * 3600))
days=825

nss_databases() {
  printf '%s\n' "$HOME/.pki/nssdb"
  local profile
  for profile in "$HOME"/.mozilla/firefox/*/; do
    if [ -f "$profile/cert9.db" ]; then printf '%s\n' "${profile%/}"; fi
  done
}

have_certutil() { command -v "$certutil_cmd" >/dev/null 2>&1; }

remove_from() {
  local db="$1"
  while "$certutil_cmd" -L -d "sql:$db" -n "$authority_name" >/dev/null 2>&1; do
    "$certutil_cmd" -D -d "sql:$db" -n "$authority_name"
  done
}

untrust() {
  if ! have_certutil; then
    echo "certutil is not installed; this command removes the authority from the browsers' database:"
    echo "  certutil -D -d sql:$HOME/.pki/nssdb -n '$authority_name'"
    return 0
  fi
  local db
  while IFS= read -r db; do
    if [ -f "$db/cert9.db" ]; then
      remove_from "$db"
      echo "Removed $authority_name from $db"
    fi
  done < <(nss_databases)
}

fingerprint() { openssl x509 -noout -fingerprint -sha256 2>/dev/null; }

# trust [held]: with "held", only databases that hold an authority under the nickname.
trust() {
  local mode="${1:-all}"
  local chain="$config_dir/cert_chain.txt"
  if ! have_certutil; then
    echo "certutil is not installed; this command makes browsers trust the listener:"
    echo "  certutil -A -d sql:$HOME/.pki/nssdb -n '$authority_name' -t C,, -i '$chain'"
    return 0
  fi
  local db want have
  want=$(fingerprint < "$chain")
  while IFS= read -r db; do
    if [ ! -f "$db/cert9.db" ]; then
      if [ "$mode" = held ]; then continue; fi
      mkdir -p "$db"
      chmod 700 "$db"
      "$certutil_cmd" -N -d "sql:$db" --empty-password
    fi
    have=$("$certutil_cmd" -L -d "sql:$db" -n "$authority_name" -a 2>/dev/null | fingerprint || true)
    if [ -n "$have" ] && [ "$have" = "$want" ]; then continue; fi
    if [ -z "$have" ] && [ "$mode" = held ]; then continue; fi
    remove_from "$db"
    "$certutil_cmd" -A -d "sql:$db" -n "$authority_name" -t "C,," -i "$chain"
    echo "Added $authority_name to $db"
  done < <(nss_databases)
}

create() {
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  (
    umask 077
    openssl req -x509 -newkey rsa:2048 -nodes -days "$days" -sha256 \
      -subj "/CN=$authority_name" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -addext "nameConstraints=critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost" \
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
      -days "$days" -sha256 -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null
    openssl pkcs8 -topk8 -nocrypt -in "$work/server.key" -out "$work/pkey.txt"
    cat "$work/server.pem" "$work/ca.pem" > "$work/cert.txt"
    cp "$work/ca.pem" "$work/cert_chain.txt"
    # Each file is replaced whole, so a reader sees the old one or the new one.
    local f
    for f in pkey.txt cert.txt cert_chain.txt; do
      chmod 600 "$work/$f"
      mv -f "$work/$f" "$config_dir/$f"
    done
  )
}

# Whether the three files are there and this script made them (its authority issued them).
provisioned_here() {
  [ -f "$config_dir/cert.txt" ] && [ -f "$config_dir/pkey.txt" ] && [ -f "$config_dir/cert_chain.txt" ] &&
    [ "$(openssl x509 -noout -subject -nameopt RFC2253 -in "$config_dir/cert_chain.txt" 2>/dev/null)" \
      = "subject=CN=$authority_name" ]
}

case "${1:-}" in
  --untrust)
    untrust
    exit 0
    ;;
  --trust)
    if ! provisioned_here; then
      echo "No listener certificate made by this script in $config_dir: nothing to trust." >&2
      exit 1
    fi
    trust
    exit 0
    ;;
esac

ssl=""
if [ -f "$config_dir/config.txt" ]; then
  ssl=$(sed -n 's/^[[:space:]]*ssl[[:space:]]*=[[:space:]]*\(.*[^[:space:]]\)[[:space:]]*$/\1/p' \
        "$config_dir/config.txt" | tail -n 1)
fi
if [ -n "$ssl" ] && [ "$ssl" != "true" ]; then
  exit 0
fi

if [ -e "$config_dir/cert.txt" ] || [ -e "$config_dir/pkey.txt" ] || [ -e "$config_dir/cert_chain.txt" ]; then
  if ! provisioned_here; then
    exit 0  # an installer's files
  fi
  if ! openssl x509 -noout -checkend "$renew_seconds" -in "$config_dir/cert.txt" >/dev/null; then
    create
    echo "Renewed the listener certificate in $config_dir: the old one ended within 30 days."
    trust held
  fi
  exit 0
fi

mkdir -p "$config_dir"
chmod 700 "$config_dir"
create
echo "Created a local authority and a listener certificate for 127.0.0.1 and localhost in $config_dir"
echo "(cert.txt, pkey.txt, cert_chain.txt)."
trust
