#!/usr/bin/env bash
# docs/releases.md as a release manager follows it, with this build's
# tarvex-update: the key pair and the signature of its first block (the key's
# password typed on standard input), then the checklist's signing command
# and its last step, which must print the release's facts and exit 0; the
# same check refuses the image once a byte of it changed.
#   tests/docs/releases-page.sh SOURCE-DIR BUILD-DIR
set -euo pipefail
source_dir=$1
build=$2
page="$source_dir/docs/releases.md"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# The page's prose as one line, for the commands written inline.
prose=$(tr '\n' ' ' <"$page" | tr -s ' ')
first=$(awk '/^```/ { if (inside) exit; inside = 1; next } inside' "$page")
grep -q '^minisign -G ' <<<"$first" || { echo "FAIL: the first block makes no key pair" >&2; exit 1; }
sign=$(grep -oE '`minisign -S -s tarvex-release.key -m firmware-2.4.hex -t "[^"]*chip-ids=[^"]*"`' <<<"$prose" | head -n 1 | tr -d '`')
[[ -n $sign ]] || fail "the checklist has no signing command"
last=$(grep -oE '`tarvex-update --trust-key tarvex-release.pub --require-signed --check firmware-2.4.hex`' <<<"$prose" | head -n 1 | tr -d '`')
[[ -n $last ]] || fail "the checklist has no last step"
((failed == 0)) || exit 1

# The release: a program's vector table at the flash's start, as Intel HEX.
{ printf '\x00\x50\x00\x20\x01\x01\x00\x08'; head -c 4088 /dev/zero | tr '\0' '\252'; } >image.bin
srec_cat image.bin -binary -offset 0x08000000 -o firmware-2.4.hex -intel
export PATH="$build/tools:$PATH"

# Each command as it is typed: minisign asks for the new key's password
# twice, and for it once when signing.
while IFS= read -r command; do
  case $command in
    "minisign -G "*) password='release-pw\nrelease-pw\n' ;;
    *) password='release-pw\n' ;;
  esac
  printf "$password" | bash -e -c "$command" >>first.log 2>&1 ||
    { fail "the first block failed at: $command"; cat first.log >&2; }
done <<<"$first"
out=$(tarvex-update --trust-key tarvex-release.pub --check firmware-2.4.hex 2>&1) ||
  fail "the first block's release is not signed by a trusted key: $out"
# The key ID as minisign prints it: hexadecimal without leading zeros.
grep -q '^The firmware image is signed: version 2.4.0 for device types 12, 13 (key [0-9A-F]\{1,16\}).$' <<<"$out" ||
  fail "the first block's release says: $out"

printf 'release-pw\n' | bash -e -c "$sign" >sign.log 2>&1 || { fail "the checklist's signing failed"; cat sign.log >&2; }
rc=0
out=$(bash -c "$last" 2>&1) || rc=$?
echo "$out"
[[ $rc -eq 0 ]] || fail "the checklist's last step exits $rc"
key=$(sed -n 's/^untrusted comment: minisign public key \([0-9A-F]*\)$/\1/p' tarvex-release.pub)
grep -q "^The firmware image is signed: version 2.4.0 for device types 12, 13 (key $key).$" <<<"$out" ||
  fail "the last step does not print the release's version, types and key $key"

# The same data in other bytes (one line in lower case): the signed file is
# no longer the one shipped, and the last step refuses it.
sed -i '2y/ABCDEF/abcdef/' firmware-2.4.hex
rc=0
out=$(bash -c "$last" 2>&1) || rc=$?
[[ $rc -eq 2 ]] || fail "a changed release passes the last step (status $rc): $out"
grep -q "^The firmware image's signature is not valid: " <<<"$out" || fail "a changed release says: $out"
exit $failed
