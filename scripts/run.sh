#!/usr/bin/env bash
# Builds the release tree and runs the service in the foreground on its embedded default configuration.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build/release"
if [ -x "$top/build/release/bin/TavFlowService" ]; then
  exec "$top/build/release/bin/TavFlowService" "$@"
fi
echo "Built into build/release/bin; the service program is not part of this build yet."
