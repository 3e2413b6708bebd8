#!/usr/bin/env bash
# On-air soak of the real program: a private LumoraNative with the sample
# project, an audio output on a PulseAudio null sink and a record output,
# driven by soak.py for MINUTES (default 15). Figures land in OUT.
#   bench/soak/run_soak.sh [MINUTES] [OUT] [soak.py options, e.g. --record-every 5]
# The packet soak instead (one client sends N packets, then unloads; the
# engine's memory before and after, see packets.py):
#   bench/soak/run_soak.sh packets [N] [OUT]
# The packet flood (100 clients send 20,000 fuzzed lines while another shows
# a layout; its time to air and the engine's memory, see flood.py):
#   bench/soak/run_soak.sh flood [OUT] [flood.py options]
# The property flood (one client floods one layout with SetPropertyPacket,
# then unloads; the renderers' memory at the start and after, see props.py):
#   bench/soak/run_soak.sh props [N per round] [OUT] [props.py options, e.g. --rounds 4]
# Needs a build in build/ (or BUILD_DIR); stops everything it starts.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
mode=soak
count=20000
if [ "${1:-}" = packets ]; then mode=packets; shift; count=${1:-20000}; fi
if [ "${1:-}" = flood ]; then mode=flood; shift; set -- 0 "$@"; fi
if [ "${1:-}" = props ]; then mode=props; shift; count=${1:-20000}; fi
minutes=${1:-15}
out=${2:-$(mktemp -d /tmp/qn-soak.XXXXXX)}
shift $(( $# > 2 ? 2 : $# ))
mkdir -p "$out"
app="${BUILD_DIR:-$root/build}/app/LumoraNative"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

source "$root/scripts/services.sh"
start_test_services   # private Xvfb and PulseAudio (sets DISPLAY, XDG_RUNTIME_DIR)
XDG_DATA_HOME=$(mktemp -d); XDG_CONFIG_HOME=$(mktemp -d); export XDG_DATA_HOME XDG_CONFIG_HOME
api_port=$(free_port); lumora_port=$(free_port)
layouts="$XDG_DATA_HOME/Varnel/LumoraNative/TesselLayouts"
mkdir -p "$layouts" "$out/recordings"
cp -R "$root/sample/NativeSample_1920x1080" "$layouts/"
doc="$layouts/NativeSample_1920x1080/NativeSample_1920x1080.LumoraNativeConfig"
python3 - "$doc" "$lumora_port" "$out/recordings" "$mode" <<'PY'
import json, sys
doc, port, folder, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
d = json.load(open(doc))
d["channel"]["lumora"]["port"] = port
# Every address, so that the flood can come from several loopback addresses.
d["channel"]["lumora"]["bindAddress"] = "0.0.0.0" if mode == "flood" else "127.0.0.1"
d["channel"]["outputs"] = [] if mode == "flood" else [
    {"id": "snd", "type": "audio", "enabled": True},
    {"id": "rec1", "type": "record", "enabled": True, "picture": "program",
     "folder": folder, "codec": "h264", "audio": True},
]
if mode in ("flood", "props"):
    # Only the pages' memory counts: no outputs, no layout before the client's.
    d["channel"]["outputs"] = []
    d["channel"]["lumora"]["startLayouts"] = []
json.dump(d, open(doc, "w"), indent=2)
PY
"$app" --port="$api_port" --bind=127.0.0.1 --hidden >"$out/stdout.log" 2>"$out/stderr.log" &
app_pid=$!
echo "LumoraNative pid $app_pid api $api_port lumora $lumora_port out $out"
cleanup() { kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; stop_test_services; }
trap cleanup EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$api_port/api/status" >/dev/null && break; sleep 0.2; done
if [ "$mode" = packets ]; then
  python3 "$root/bench/soak/packets.py" --pid "$app_pid" --lumora-port "$lumora_port" \
    --packets "$count" --out "$out" "$@"
elif [ "$mode" = flood ]; then
  python3 "$root/bench/soak/flood.py" --pid "$app_pid" --lumora-port "$lumora_port" --out "$out" "$@"
elif [ "$mode" = props ]; then
  python3 "$root/bench/soak/props.py" --pid "$app_pid" --lumora-port "$lumora_port" \
    --packets "$count" --out "$out" "$@"
else
  python3 "$root/bench/soak/soak.py" --pid "$app_pid" --api-port "$api_port" \
    --lumora-port "$lumora_port" --minutes "$minutes" --out "$out" "$@"
fi
cp -R "$XDG_DATA_HOME/Varnel/LumoraNative/" "$out/data" 2>/dev/null || true
echo "figures: $out/samples.jsonl"
