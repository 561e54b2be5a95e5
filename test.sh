#!/usr/bin/env bash
# Installs what is missing (Debian packages, when run as root), builds KvServer
# and runs every test through CTest. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
. ./scripts/setup.sh

kv_install_packages
kv_build
cd "$KV_BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 300
