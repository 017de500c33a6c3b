#!/usr/bin/env bash
# Signs Windows programs with Authenticode (Debian's osslsigncode) in place,
# then checks each signature with osslsigncode verify.
#   scripts/sign-windows.sh --sign KEY [--sign-pass FILE] [--sign-cert FILE]
#                           [--pkcs11-module LIB] [--timestamp URL] [--verify] FILE.exe...
# KEY is a PKCS#12 file (.p12/.pfx: certificate, its chain and the private
# key) or a pkcs11: URI of a private key on a hardware token. --sign-pass
# names a file whose first line is the PKCS#12 password or the token's PIN,
# so that neither appears on a command line. With a token, --sign-cert is the
# certificate and its chain (PEM); without it the certificate is taken from
# the token by the key's URI. --pkcs11-module is the token's PKCS#11 library
# (default: p11-kit's proxy, which reaches every token registered with
# p11-kit). --timestamp is an RFC 3161 timestamp server: its countersignature
# keeps the signature valid after the certificate has expired. --verify only
# checks files signed before with the same key (an installer's contents).
# The scripts/build-windows.sh options of the same names end up here; NSIS
# calls it for the uninstaller with the settings in TARVEX_SIGN_* variables.
# Exit status: 0 when every file is signed and verifies, 1 otherwise (the
# file is then left as it was), 2 for a usage error. Secrets never reach the
# output or a command line.
set -euo pipefail

key="${TARVEX_SIGN:-}"
pass="${TARVEX_SIGN_PASS:-}"
cert="${TARVEX_SIGN_CERT:-}"
module="${TARVEX_SIGN_PKCS11_MODULE:-}"
timestamp="${TARVEX_SIGN_TIMESTAMP:-}"
description="Tarvex Firmware Update"
verify_only=false
files=()
usage() {
  echo "usage: $0 --sign FILE.p12|pkcs11:URI [--sign-pass FILE] [--sign-cert FILE]" \
    "[--pkcs11-module LIB] [--timestamp URL] [--verify] FILE.exe..." >&2
  exit 2
}
while [[ $# -gt 0 ]]; do
  case "$1" in
    --sign) [[ $# -ge 2 ]] || usage; key=$2; shift ;;
    --sign-pass) [[ $# -ge 2 ]] || usage; pass=$2; shift ;;
    --sign-cert) [[ $# -ge 2 ]] || usage; cert=$2; shift ;;
    --pkcs11-module) [[ $# -ge 2 ]] || usage; module=$2; shift ;;
    --timestamp) [[ $# -ge 2 ]] || usage; timestamp=$2; shift ;;
    --verify) verify_only=true ;;
    -*) usage ;;
    *) files+=("$1") ;;
  esac
  shift
done
[[ -n $key && ${#files[@]} -gt 0 ]] || usage
command -v osslsigncode >/dev/null ||
  { echo "osslsigncode is not installed (Debian package osslsigncode)." >&2; exit 1; }
if [[ -n $pass && ! -r $pass ]]; then
  echo "The password file '$pass' cannot be read." >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What signs, and the certificates that the check builds the chain from: the
# signer's own chain, then the system's authorities. The check proves that
# each file is whole and signed by that certificate; whether Windows trusts
# the certificate is its authority's business.
sign_args=()
chain="$work/chain.pem"
# A certificate read from the token is known only from the signature itself.
embedded_chain=false
if [[ $key == pkcs11:* ]]; then
  [[ -n $module ]] || module=$(find /usr/lib -name p11-kit-proxy.so -print -quit 2>/dev/null || true)
  [[ -n $module && -r $module ]] ||
    { echo "No PKCS#11 library: give --pkcs11-module (p11-kit's proxy was not found)." >&2; exit 2; }
  sign_args+=(-pkcs11module "$module" -key "$key")
  # osslsigncode reaches the token through OpenSSL's PKCS#11 engine, which
  # OpenSSL finds by its name in its own engines folder. Named by its path,
  # Debian 12's osslsigncode 2.5 refuses it ("bad engine id").
  if [[ -n $cert ]]; then
    sign_args+=(-certs "$cert")
    cp "$cert" "$chain"
  else
    sign_args+=(-pkcs11cert "$key")
    : >"$chain"
    embedded_chain=true
  fi
  # The PIN, when the token needs one.
  [[ -n $pass ]] && sign_args+=(-readpass "$pass")
else
  [[ -r $key ]] || { echo "The signing key '$key' cannot be read." >&2; exit 2; }
  sign_args+=(-pkcs12 "$key")
  [[ -n $pass ]] && sign_args+=(-readpass "$pass")
  passin=pass:
  [[ -n $pass ]] && passin="file:$pass"
  if ! openssl pkcs12 -in "$key" -nokeys -passin "$passin" -out "$chain" 2>"$work/pkcs12.log"; then
    echo "The signing key '$key' cannot be opened (a wrong password, or not PKCS#12):" \
      "$(head -n 1 "$work/pkcs12.log")" >&2
    exit 1
  fi
fi
[[ -r /etc/ssl/certs/ca-certificates.crt ]] && cat /etc/ssl/certs/ca-certificates.crt >>"$chain"
[[ -n $timestamp ]] && sign_args+=(-ts "$timestamp")

# verify FILE: osslsigncode's check of FILE, its lines in $work/verify.log.
verify() {
  local ca=$chain
  if $embedded_chain; then
    ca="$work/ca.pem"
    cp "$chain" "$ca"
    osslsigncode extract-signature -pem -in "$1" -out "$work/signature.pem" >/dev/null 2>&1 &&
      openssl pkcs7 -print_certs -in "$work/signature.pem" >>"$ca" 2>/dev/null
  fi
  osslsigncode verify -CAfile "$ca" -in "$1" >"$work/verify.log" 2>&1
}

status=0
for file in "${files[@]}"; do
  name=$(basename "$file")
  if [[ ! -f $file ]]; then
    echo "$file: no such file" >&2
    status=1
    continue
  fi
  if $verify_only; then
    if verify "$file"; then
      echo "verified: $file"
    else
      echo "$file: the signature does not verify:" >&2
      sed 's/^/  /' "$work/verify.log" >&2
      status=1
    fi
    continue
  fi
  unsigned="$work/$name.unsigned" signed="$work/$name.signed"
  # A file signed by an earlier run gets its new signature in place of the old.
  if osslsigncode remove-signature -in "$file" -out "$unsigned" >/dev/null 2>&1; then
    :
  else
    cp "$file" "$unsigned"
  fi
  rm -f "$signed"
  if ! osslsigncode sign "${sign_args[@]}" -h sha256 -n "$description" \
    -in "$unsigned" -out "$signed" >"$work/sign.log" 2>&1; then
    echo "$file: not signed:" >&2
    sed 's/^/  /' "$work/sign.log" >&2
    status=1
    continue
  fi
  if ! verify "$signed"; then
    echo "$file: signed, but the signature does not verify; left unsigned:" >&2
    sed 's/^/  /' "$work/verify.log" >&2
    status=1
    continue
  fi
  # Written over the file only when whole: the program is never half signed.
  cat "$signed" >"$file"
  echo "signed: $file"
done
exit $status
