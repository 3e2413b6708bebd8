#!/usr/bin/env bash
# Installs what is needed, builds, puts the sample project where the first
# start looks for it, and starts the server (arguments go to LumoraNative).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
app="${BUILD_DIR:-$root/build}/app/LumoraNative"

# The base data folder of the program: $XDG_DATA_HOME (when absolute), else
# ~/.local/share, then Varnel/LumoraNative.
data_home=${XDG_DATA_HOME:-}
[[ "$data_home" == /* ]] || data_home="$HOME/.local/share"
layouts="$data_home/Varnel/LumoraNative/TesselLayouts"
mkdir -p "$layouts"
# Files already there are the user's: only missing ones are added.
cp -R -n "$root/sample/NativeSample_1920x1080" "$layouts/"
echo "Sample project: $layouts/NativeSample_1920x1080"

exec "$app" "$@"
