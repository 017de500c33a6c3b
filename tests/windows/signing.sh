#!/usr/bin/env bash
# Authenticode signing of the Windows programs with a throw-away certificate
# made here by openssl (a CA and a code-signing certificate under it): copies
# of the given programs are signed by scripts/sign-windows.sh from a PKCS#12
# file with a password file, and from a key on a SoftHSM token through
# OpenSSL's PKCS#11 engine, and each signature is checked by osslsigncode
# verify against the throw-away CA alone. What must be refused is refused
# with the file left as it was: a wrong password or PIN, a timestamp server
# that does not answer. A file changed after signing no longer verifies.
#   tests/windows/signing.sh PROGRAM.exe...
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
sign="$root/scripts/sign-windows.sh"
[[ $# -gt 0 ]] || { echo "usage: $0 PROGRAM.exe..." >&2; exit 2; }
for tool in osslsigncode openssl softhsm2-util; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
result() {  # result TEXT STATUS
  if [[ $2 -eq 0 ]]; then echo "ok: $1"; else echo "FAILED: $1"; failed=1; fi
}

# The throw-away CA and the maker's certificate, valid for a day.
cat >"$work/ext.cnf" <<'EOF'
[throwaway_signer]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF
(
  cd "$work" &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 \
      -subj "/CN=Throw-away test CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" &&
    openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr \
      -subj "/CN=Throw-away test maker" &&
    openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
      -extfile ext.cnf -extensions throwaway_signer -out signer.pem &&
    printf 'Pa55 word of the test\n' >pass.txt && printf 'wrong\n' >wrong.txt &&
    openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem \
      -out signer.p12 -passout file:pass.txt &&
    cat signer.pem ca.pem >chain.pem
) >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }

# Signed by the throw-away maker, as osslsigncode sees it with that CA alone.
verifies() {  # verifies FILE
  osslsigncode verify -CAfile "$work/ca.pem" -in "$1" >"$work/check.log" 2>&1 &&
    grep -q "Throw-away test maker" "$work/check.log" &&
    [[ $(grep -c "^Signature Index" "$work/check.log") -eq 1 ]]
}

copies=()
for program in "$@"; do
  cp "$program" "$work/$(basename "$program")"
  copies+=("$work/$(basename "$program")")
done
first=${copies[0]}
cp "$first" "$work/unsigned.exe"

# --- a PKCS#12 file with its password file ----------------------------------------
rc=0
"$sign" --sign "$work/signer.p12" --sign-pass "$work/pass.txt" "${copies[@]}" \
  >"$work/sign.log" 2>&1 || rc=$?
for copy in "${copies[@]}"; do verifies "$copy" || rc=1; done
grep -q "Pa55" "$work/sign.log" && rc=1
result "every program signed from the PKCS#12 file, and verified (${#copies[@]}: $*)" "$rc"
[[ $rc -eq 0 ]] || cat "$work/sign.log"

rc=0
"$sign" --sign "$work/signer.p12" --sign-pass "$work/pass.txt" "$first" >/dev/null 2>&1 || rc=$?
verifies "$first" || rc=1
result "signing again replaces the signature: one, and it verifies" "$rc"

rc=0
cp "$first" "$work/changed.exe"
# A byte inside the program's code, well past the headers.
printf '\x5a' | dd of="$work/changed.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null
cmp -s "$first" "$work/changed.exe" && printf '\xa5' |
  dd of="$work/changed.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null
osslsigncode verify -CAfile "$work/ca.pem" -in "$work/changed.exe" >/dev/null 2>&1 && rc=1
"$sign" --verify --sign "$work/signer.p12" --sign-pass "$work/pass.txt" "$work/changed.exe" \
  >/dev/null 2>&1 && rc=1
result "a program changed after signing does not verify" "$rc"

# Refusals: status 1, a reason, the file as it was.
refused() {  # refused TEXT EXPECTED-GREP ARGS...
  local text=$1 expected=$2 rc=0
  shift 2
  cp "$work/unsigned.exe" "$work/refused.exe"
  timeout 120 "$sign" "$@" "$work/refused.exe" >"$work/refused.log" 2>&1
  [[ $? -eq 1 ]] || rc=1
  grep -qi -- "$expected" "$work/refused.log" || rc=1
  cmp -s "$work/unsigned.exe" "$work/refused.exe" || rc=1
  grep -q "Pa55" "$work/refused.log" && rc=1
  result "$text" "$rc"
  [[ $rc -eq 0 ]] || cat "$work/refused.log"
}
refused "a wrong password is refused, the program left unsigned" "wrong password" \
  --sign "$work/signer.p12" --sign-pass "$work/wrong.txt"
# A port on this machine with nothing behind it: the refusal comes at once.
port=1
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
refused "a timestamp server that does not answer fails the signing" "timestamp" \
  --sign "$work/signer.p12" --sign-pass "$work/pass.txt" --timestamp "http://127.0.0.1:$port/"

# --- a key on a hardware token: SoftHSM through the PKCS#11 engine ---------------------
export SOFTHSM2_CONF="$work/softhsm2.conf"
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$work/tokens" >"$SOFTHSM2_CONF"
printf '246810\n' >"$work/pin.txt"
if softhsm2-util --init-token --free --label maker --pin 246810 --so-pin 13579 >"$work/hsm.log" 2>&1 &&
  openssl pkcs8 -topk8 -nocrypt -in "$work/signer.key" -out "$work/signer.p8" 2>>"$work/hsm.log" &&
  softhsm2-util --import "$work/signer.p8" --token maker --label signing --id 01 \
    --pin 246810 >>"$work/hsm.log" 2>&1; then
  uri="pkcs11:token=maker;object=signing;type=private"
  rc=0
  cp "$work/unsigned.exe" "$work/token.exe"
  "$sign" --sign "$uri" --sign-pass "$work/pin.txt" --sign-cert "$work/chain.pem" \
    "$work/token.exe" >"$work/token.log" 2>&1 || rc=$?
  verifies "$work/token.exe" || rc=1
  result "signed with the token's key (through p11-kit's proxy), and verified" "$rc"
  [[ $rc -eq 0 ]] || cat "$work/token.log"
  rc=0
  module=$(find /usr/lib -name libsofthsm2.so -print -quit)
  cp "$work/unsigned.exe" "$work/token.exe"
  "$sign" --sign "$uri" --sign-pass "$work/pin.txt" --sign-cert "$work/chain.pem" \
    --pkcs11-module "$module" "$work/token.exe" >"$work/token.log" 2>&1 || rc=$?
  verifies "$work/token.exe" || rc=1
  result "signed with the token's key through its own PKCS#11 library, and verified" "$rc"
  [[ $rc -eq 0 ]] || cat "$work/token.log"
  refused "a wrong PIN is refused, the program left unsigned" "not signed" \
    --sign "$uri" --sign-pass "$work/wrong.txt" --sign-cert "$work/chain.pem"
else
  cat "$work/hsm.log"
  result "a SoftHSM token to sign with" 1
fi

exit $failed
