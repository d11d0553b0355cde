#!/usr/bin/env bash
# Prints the rows of the encrypted-password table in encrypted_password_test.cpp, made with
# the openssl command line alone (no driver code): for each algorithm and mode the password
# "Pa55 w0rd! and more" (two cipher blocks and more, so that the modes differ after the first
# block) followed by zero bytes up to a whole block, encrypted without padding, and the
# MAC over the encrypted bytes, the transformation text and the DER-encoded IV.
#   bash make_password_fixtures.sh > rows.txt
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl_enc() { openssl enc -provider legacy -provider default "$@"; }

row() {  # name algorithm opensslCipher key iv mode mac macKey
  local name=$1 algorithm=$2 cipher=$3 key=$4 iv=$5 mode=$6 mac=$7 mackey=$8
  local block=$(( ${#iv} / 2 ))
  local password='Pa55 w0rd! and more'
  printf '%s' "$password" > "$work/clear"
  local size=${#password}
  local padded=$(( (size / block + 1) * block ))
  head -c $(( padded - size )) /dev/zero >> "$work/clear"
  openssl_enc "-$cipher" -e -nopad -K "$key" -iv "$iv" -in "$work/clear" -out "$work/enc"
  # params: DER OCTET STRING (tag 04, one length byte) holding the IV
  printf "04%02x%s" "$block" "$iv" | xxd -r -p > "$work/params"
  local transformation="$algorithm/$mode/NoPadding"
  local digest=sha1; [ "$mac" = HmacSHA256 ] && digest=sha256
  local hash
  hash=$( { cat "$work/enc"; printf '%s' "$transformation"; cat "$work/params"; } |
          openssl dgst "-$digest" -mac HMAC -macopt "hexkey:$mackey" -r | cut -d' ' -f1)
  printf '    {"%s", "%s", "%s", "%s", "%s", "%s", "%s", "%s", "%s"},\n' "$name" "$algorithm" "$transformation" \
    "$key" "$mackey" "$mac" "$(xxd -p -c 256 "$work/enc")" "$(xxd -p -c 256 "$work/params")" "$hash"
}

k16=000102030405060708090a0b0c0d0e0f
k24=${k16}1011121314151617
k32=${k24}18191a1b1c1d1e1f
iv16=f0e0d0c0b0a090807060504030201000
iv8=1122334455667788
mk=6d61632d6b65792d666f722d7465737473
for mode in CBC CFB OFB; do
  m=$(echo "$mode" | tr A-Z a-z)
  row "AES128_$mode" AES "aes-128-$m" $k16 $iv16 $mode HmacSHA256 $mk
  row "AES192_$mode" AES "aes-192-$m" $k24 $iv16 $mode HmacSHA1 $mk
  row "AES256_$mode" AES "aes-256-$m" $k32 $iv16 $mode HmacSHA256 $mk
  row "DES_$mode" DES "des-$m" 0123456789abcdef $iv8 $mode HmacSHA1 $mk
  row "DESede_$mode" DESede "des-ede3-$m" $k24 $iv8 $mode HmacSHA256 $mk
done

# The values of the edge-case tests (printed as NAME=value; the test file holds them in place).
hmac_hex() {  # digest hexkey encHex transformation paramsHex
  { printf '%s' "$3" | xxd -r -p; printf '%s' "$4"; printf '%s' "$5" | xxd -r -p; } |
    openssl dgst "-$1" -mac HMAC -macopt "hexkey:$2" -r | cut -d' ' -f1
}
aes128cbc=$(sed -n 1p <(row AES128_CBC AES aes-128-cbc $k16 $iv16 CBC HmacSHA256 $mk) | cut -d'"' -f14)
params16=0410$iv16
echo "HASH_SPACED=$(hmac_hex sha256 $mk "$aes128cbc" "AES/ CBC /NoPadding" $params16)"
echo "HASH_LOWER=$(hmac_hex sha256 $mk "$aes128cbc" "AES/cbc/NoPadding" $params16)"
# AES with an 8-byte IV: any 16 encrypted bytes, MAC keyed with 00.
echo "IV8_PASSWORD=$k16"
echo "IV8_HASH=$(hmac_hex sha1 00 $k16 AES/CBC/NoPadding 04081122334455667788)"
echo "HALF_HASH=$(hmac_hex sha1 00 0011223344556677 AES/CBC/NoPadding $params16)"
# Sixteen non-zero bytes encrypted in OFB mode: the clear text has no zero byte.
nozero=$(printf 'no zero byte 123' | openssl enc -aes-128-ofb -e -nopad -K $k16 -iv $iv16 | xxd -p -c 256)
echo "NOZERO_PASSWORD=$nozero"
echo "NOZERO_HASH=$(hmac_hex sha1 00 "$nozero" AES/OFB/NoPadding $params16)"
