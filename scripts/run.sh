#!/usr/bin/env bash
# Installs what is needed, builds, and starts the server with the sample project.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
app="${BUILD_DIR:-$root/build}/app/LumoraNative"
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "Built. The program itself is not part of the build yet."
