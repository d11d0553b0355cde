#!/usr/bin/env bash
# Runs one host program against the gateway program's scenario: starts the gateway, passes its
# plain port to the host, and checks that a run with log 3 never prints the password. The
# gateway is then stopped and must end cleanly: in a sanitized build a leak or error it reports
# at exit fails the test.
#   run_host.sh GATEWAY HOST_COMMAND...
set -euo pipefail
gateway=$1
shift
work=$(mktemp -d)
coproc GATEWAY { exec "$gateway" --scenario; }
gateway_pid=$GATEWAY_PID
trap 'kill "$gateway_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
port=""
while read -r -t 20 line <&"${GATEWAY[0]}"; do
  case $line in plain_port=*) port=${line#plain_port=} ;; root_ca=*) break ;; esac
done
[ -n "$port" ] || { echo "the gateway did not start"; exit 1; }

"$@" "$port" 0
"$@" "$port" 3 > "$work/log3.txt"
if grep -q "correct horse" "$work/log3.txt"; then
  echo "a run with log 3 printed the password:"; grep -n "correct horse" "$work/log3.txt" | head -5
  exit 1
fi
grep -q "LIBSIDE-TRACE" "$work/log3.txt" || { echo "a run with log 3 wrote no interface trace lines"; exit 1; }
echo "the password does not appear in $(wc -l < "$work/log3.txt") log lines"

# The end of its standard input stops the gateway.
exec {GATEWAY[1]}>&-
status=0
wait "$gateway_pid" || status=$?
[ "$status" -eq 0 ] || { echo "the gateway ended with status $status"; exit 1; }
