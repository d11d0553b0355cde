#!/usr/bin/env bash
# First set-up command: installs the Debian packages and builds libzembricasql.so (build/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZB_TESTS=OFF
cmake --build build --target zembricasql
echo "built: $(pwd)/build/src/capi/libzembricasql.so"
