#!/usr/bin/env bash
# First set-up command: installs the Debian packages, builds libzembricasql.so (build/) and runs
# the example session: a ZB2 logon against the bundled test gateway on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target zembricasql example_session
echo "built: $(pwd)/build/src/capi/libzembricasql.so"
echo "== example session"
build/examples/example_session
