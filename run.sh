#!/usr/bin/env bash
# Builds KvServer and starts it on its embedded default: a working folder
# (run/ beside this script, or $KV_RUN_DIR) with a kav.ini of its own.
set -euo pipefail
cd "$(dirname "$0")"
. ./scripts/setup.sh

kv_install_packages
kv_build

run_dir="${KV_RUN_DIR:-$PWD/run}"
mkdir -p "$run_dir"
if [ ! -f "$run_dir/kav.ini" ]; then
  cp examples/kav.ini "$run_dir/kav.ini"
fi
cd "$run_dir"
echo "KvServer: working folder $run_dir"
exec "$KV_BUILD_DIR/src/app/KvServer" -kbx "$@"
