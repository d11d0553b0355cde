#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Safe to run again.
set -euo pipefail

# libdw-dev is not linked: it is the package of <dwarf.h>, the DWARF constants that the call
# stack reader of the error texts names (src/zembricasql/errors/stacktrace_*.cpp).
packages=(
  build-essential g++-12 cmake ninja-build pkg-config
  clang-14 libclang-rt-14-dev lld
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev openssl libdw-dev
  nlohmann-json3-dev libre2-dev libfmt-dev libcurl4-openssl-dev libgmp-dev
  krb5-kdc krb5-admin-server krb5-user libkrb5-dev
  libnss-wrapper
  chromium
  r-base-core nodejs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The Node.js host test installs its FFI module with npm; some nodejs builds carry npm
# themselves, Debian's does not.
if ! command -v npm > /dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends npm
fi

# The identity provider of the browser sign-on tests (tests/idp), from its lock file. Node 20 or
# later comes with the machine; without node or npm those tests skip (and fail under
# scripts/test.sh, which requires every component).
if command -v npm > /dev/null 2>&1; then
  (cd "$(dirname "$0")/../tests/idp" && npm ci --no-audit --no-fund --loglevel=error)
fi

# The Node.js host test's FFI module, exactly as its lock file pins it.
node_host=$(cd "$(dirname "$0")/../tests/hosts/node" && pwd)
if [ ! -d "$node_host/node_modules/koffi" ]; then
  (cd "$node_host" && npm ci --no-audit --no-fund)
fi
