#!/usr/bin/env bash
# Runs a test program on a private session bus with a tray host and a
# notification service of the tests (tray_host.py) recording into
# $QN_TRAY_RECORD. The display is the test run's (scripts/services.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/qn-tray.XXXXXX)
trap 'rm -rf "$work"' EXIT
export QN_TRAY_RECORD="$work/record.jsonl" QN_TRAY_HOST="$here/tray_host.py" QN_TRAY_MENU="$here/tray_menu.py"
dbus-run-session -- bash -c '
  /usr/bin/python3 "$QN_TRAY_HOST" "$QN_TRAY_RECORD" &
  host=$!
  for _ in $(seq 100); do grep -q ready "$QN_TRAY_RECORD" 2>/dev/null && break; sleep 0.05; done
  status=0
  "$@" || status=$?
  kill $host 2>/dev/null || true
  exit $status' _ "$@"
