#!/usr/bin/env bash
# The listener's TLS files in the configuration folder.
#
# When none is there it creates them: a local certificate authority ("cert_chain.txt"),
# name-constrained (critical nameConstraints) to 127.0.0.1 and localhost so that it can vouch
# for nothing else, a server certificate for those two names issued by it followed by the
# authority ("cert.txt"), and the server's private key in PKCS#8 ("pkey.txt"). The authority's
# own key lives only while it signs, in $XDG_RUNTIME_DIR (a memory file system) where there is
# one, and is thrown away then. A set this script made (its authority issued it) is made again
# whole when any of its files is missing or unreadable, and once the server certificate is
# within 30 days of its end. An installer's set is left alone; when one of its files is missing
# the script says which and how to make a set of its own instead (--replace, which keeps the
# installer's files beside the new ones as *.installer).
#
# When certutil (NSS tools) is there, an authority this script has just made is added under
# the nickname "Pelnor Tilvo local authority" to the NSS databases that browsers read: the
# user's (~/.pki/nssdb, Chromium), those of Chromium's snap and flatpak where they exist, and
# that of each Firefox profile listed in a profiles.ini (~/.config/mozilla/firefox,
# ~/.mozilla/firefox, the snap and the flatpak). Each database is reported: "added", "already
# trusted", "removed", "nothing to remove". Without certutil the command that would do it is
# printed. With --trust the authority of files this script made is added again (a profile made
# later, certutil installed later); with --untrust it is removed from those databases. A
# renewal or repair replaces the authority only in the databases that hold the old one, so
# neither a start nor a renewal trusts anything again once the user has removed it.
#
# The service itself never writes key material.
set -euo pipefail

config_dir="${TILVO_CONFIG_DIR:-$HOME/PelnorTilvo}"
certutil_cmd="${TILVO_CERTUTIL:-certutil}"
authority_name="Pelnor Tilvo local authority"
renew_seconds=$((30 * 24 * 3600))
days=825

firefox_roots=(
  "$HOME/.config/mozilla/firefox"
  "$HOME/.mozilla/firefox"
  "$HOME/snap/firefox/common/.mozilla/firefox"
  "$HOME/.var/app/org.mozilla.firefox/.mozilla/firefox"
)

# The profile folders a profiles.ini lists (Path= of each [Profile...] section, relative to
# the file's folder unless IsRelative=0).
ini_profiles() {
  local root="$1"
  [ -f "$root/profiles.ini" ] || return 0
  awk -v root="$root" '
    function flush() {
      if (inprofile && path != "") print (relative == "0" ? path : root "/" path)
      inprofile = 0; path = ""; relative = "1"
    }
    { sub(/\r$/, "") }
    /^\[/ { flush(); inprofile = ($0 ~ /^\[Profile[0-9]+\]$/); next }
    inprofile && /^Path=/ { path = substr($0, 6) }
    inprofile && /^IsRelative=/ { relative = substr($0, 12) }
    END { flush() }
  ' "$root/profiles.ini"
}

firefox_profiles() {
  local root profile
  for root in "${firefox_roots[@]}"; do
    while IFS= read -r profile; do
      if [ -d "$profile" ]; then printf '%s\n' "${profile%/}"; fi
    done < <(ini_profiles "$root")
  done | awk '!seen[$0]++'
}

# Chromium's databases: the user's own, and those of the snap and the flatpak where installed.
chromium_databases() {
  printf '%s\n' "$HOME/.pki/nssdb"
  if [ -d "$HOME/snap/chromium" ]; then printf '%s\n' "$HOME/snap/chromium/current/.pki/nssdb"; fi
  if [ -d "$HOME/.var/app/org.chromium.Chromium" ]; then
    printf '%s\n' "$HOME/.var/app/org.chromium.Chromium/.pki/nssdb"
  fi
}

nss_databases() {
  chromium_databases
  firefox_profiles
}

no_firefox_note() {
  if [ -z "$(firefox_profiles)" ]; then echo "no Firefox profile found"; fi
}

have_certutil() { command -v "$certutil_cmd" >/dev/null 2>&1; }

# Removes every copy of the authority from a database; true when there was one.
remove_from() {
  local db="$1" removed=1
  while "$certutil_cmd" -L -d "sql:$db" -n "$authority_name" >/dev/null 2>&1; do
    "$certutil_cmd" -D -d "sql:$db" -n "$authority_name"
    removed=0
  done
  return $removed
}

untrust() {
  if ! have_certutil; then
    echo "certutil is not installed; this command removes the authority from the browsers' database:"
    echo "  certutil -D -d sql:$HOME/.pki/nssdb -n '$authority_name'"
    return 0
  fi
  local db
  while IFS= read -r db; do
    if [ -f "$db/cert9.db" ] && remove_from "$db"; then
      echo "$db: removed"
    else
      echo "$db: nothing to remove"
    fi
  done < <(nss_databases)
  no_firefox_note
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
    if [ -n "$have" ] && [ "$have" = "$want" ]; then
      echo "$db: already trusted"
      continue
    fi
    if [ -z "$have" ] && [ "$mode" = held ]; then continue; fi
    remove_from "$db" || true
    "$certutil_cmd" -A -d "sql:$db" -n "$authority_name" -t "C,," -i "$chain"
    echo "$db: added"
  done < <(nss_databases)
  if [ "$mode" != held ]; then no_firefox_note; fi
}

# A private folder for the authority's key while it signs: never on a disk where avoidable.
key_folder() {
  local base
  for base in "${XDG_RUNTIME_DIR:-}" /dev/shm; do
    if [ -n "$base" ] && [ -d "$base" ] && [ -w "$base" ]; then
      mktemp -d "$base/tilvo-tls.XXXXXX"
      return
    fi
  done
  mktemp -d "$config_dir/.tls.XXXXXX"  # the user's own 0700 folder
}

create() {
  mkdir -p "$config_dir"
  chmod 700 "$config_dir"
  local work
  work=$(key_folder)
  trap 'rm -rf "$work"; trap - RETURN' RETURN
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
    # Each file is replaced whole, so a reader sees the old one or the new one: copied beside
    # its place first (the work folder may be another file system), then renamed over it.
    local f
    for f in pkey.txt cert.txt cert_chain.txt; do
      cp "$work/$f" "$config_dir/.$f.new"
      chmod 600 "$config_dir/.$f.new"
      mv -f "$config_dir/.$f.new" "$config_dir/$f"
    done
  )
}

# Whether this script made the set: its authority is in cert_chain.txt, or issued cert.txt.
made_here() {
  local subject issuer
  subject=$(openssl x509 -noout -subject -nameopt RFC2253 -in "$config_dir/cert_chain.txt" 2>/dev/null || true)
  issuer=$(openssl x509 -noout -issuer -nameopt RFC2253 -in "$config_dir/cert.txt" 2>/dev/null || true)
  [ "$subject" = "subject=CN=$authority_name" ] || [ "$issuer" = "issuer=CN=$authority_name" ]
}

# The first of the three files that is missing or unreadable (as a file of its kind), or nothing.
broken_file() {
  local f
  for f in cert.txt pkey.txt cert_chain.txt; do
    if [ ! -r "$config_dir/$f" ]; then echo "$f"; return; fi
  done
  if ! openssl x509 -noout -in "$config_dir/cert.txt" 2>/dev/null; then echo cert.txt; return; fi
  if ! openssl pkey -noout -in "$config_dir/pkey.txt" 2>/dev/null; then echo pkey.txt; return; fi
  if ! openssl x509 -noout -in "$config_dir/cert_chain.txt" 2>/dev/null; then echo cert_chain.txt; return; fi
}

any_file() { [ -e "$config_dir/cert.txt" ] || [ -e "$config_dir/pkey.txt" ] || [ -e "$config_dir/cert_chain.txt" ]; }

replace_command() { echo "$(readlink -f "$0") --replace"; }

# Makes a set of this script's own whole again; says why.
repair() {
  create
  echo "Made the listener's TLS files in $config_dir again: $1 was missing or unreadable."
  trust held
}

case "${1:-}" in
  --untrust)
    untrust
    exit 0
    ;;
  --trust)
    if ! any_file || ! made_here; then
      echo "No listener certificate made by this script in $config_dir: nothing to trust." >&2
      echo "To make one: $(replace_command)" >&2
      exit 1
    fi
    broken=$(broken_file)
    if [ -n "$broken" ]; then repair "$broken"; fi
    trust
    exit 0
    ;;
  --replace)
    mkdir -p "$config_dir"
    for f in cert.txt pkey.txt cert_chain.txt; do
      if [ -e "$config_dir/$f" ] && ! made_here; then mv -f "$config_dir/$f" "$config_dir/$f.installer"; fi
    done
    create
    echo "Created a local authority and a listener certificate for 127.0.0.1 and localhost in $config_dir"
    echo "(cert.txt, pkey.txt, cert_chain.txt)."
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

if any_file; then
  broken=$(broken_file)
  if ! made_here; then
    if [ -n "$broken" ]; then
      echo "The listener's TLS files in $config_dir came with an installation, and $broken is missing or unreadable." >&2
      echo "Install them again, or make a set of this machine's own (the old files are kept as *.installer):" >&2
      echo "  $(replace_command)" >&2
    fi
    exit 0  # an installer's files
  fi
  if [ -n "$broken" ]; then
    repair "$broken"
  elif ! openssl x509 -noout -checkend "$renew_seconds" -in "$config_dir/cert.txt" >/dev/null; then
    create
    echo "Renewed the listener certificate in $config_dir: the old one ended within 30 days."
    trust held
  fi
  exit 0
fi

create
echo "Created a local authority and a listener certificate for 127.0.0.1 and localhost in $config_dir"
echo "(cert.txt, pkey.txt, cert_chain.txt)."
trust
