#!/usr/bin/env bash
# A stand-in for the browser in sign-on tests: bash fake_browser.sh OUT MODE ARGS...
# Writes its argument count to OUT.argc and its arguments, NUL-separated, to OUT.argv, then
# takes the last argument as the authorization URL and acts by MODE:
#   follow   fetch the URL and follow the redirects to the callback (as a browser would)
#   favicon  first ask the callback listener for /favicon.ico, then follow
#   slow     send half a request head to the listener and keep the connection open until
#            the listener closes it
#   big      send a request head larger than the listener takes
#   none     do nothing
# and finally touches OUT.done.
set -u
out=$1 mode=$2
shift 2
printf '%s\n' "$#" > "$out.argc"
for arg in "$@"; do printf '%s\0' "$arg"; done > "$out.argv"
url=${!#}
redirect=$(printf '%s' "$url" | sed -n 's/.*redirect_uri=\([^&]*\).*/\1/p')
port=$(printf '%b' "${redirect//%/\\x}" | sed -n 's/.*localhost:\([0-9]*\).*/\1/p')
case $mode in
  follow) curl -s -L --max-time 30 -o "$out.page" "$url" ;;
  favicon)
    curl -s --max-time 10 -o "$out.favicon" -w '%{http_code}' "http://127.0.0.1:$port/favicon.ico" > "$out.favicon.status"
    curl -s -L --max-time 10 -o "$out.page" "$url" ;;
  slow)
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET /openid-callback?code=x HTTP/1.1\r\nHost: loc' >&3
    timeout 15 cat <&3 > /dev/null ;;  # until the listener gives up and closes
  big)
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    { printf 'GET /openid-callback?code=x HTTP/1.1\r\n'; head -c 20000 /dev/zero | tr '\0' 'a'; } >&3 2>/dev/null
    sleep 2 ;;
  none) ;;
esac
touch "$out.done"
