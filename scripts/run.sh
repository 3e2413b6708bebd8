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

# Without a sound server (a machine without a desktop session) the pages, the
# recordings and the audio outputs would be silent: start a per-user one whose
# default sink is a null sink, as the tests do.
if command -v pulseaudio >/dev/null && command -v pactl >/dev/null && ! pactl info >/dev/null 2>&1; then
  pulseaudio --start -n --exit-idle-time=-1 --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=lumora_null sink_properties='device.description=\"Null output\"'" \
    >/dev/null 2>&1 || true
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  if pactl set-default-sink lumora_null >/dev/null 2>&1; then
    echo "Sound: started PulseAudio with the null sink 'lumora_null' as the default"
  else
    echo "Sound: no PulseAudio server could be started; pages play silently" >&2
  fi
fi

exec "$app" "$@"
