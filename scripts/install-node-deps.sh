#!/usr/bin/env bash
# Installs the npm packages of the browser tests (web/tests) from the committed lock file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/web/tests"
if [ -d node_modules/playwright-core ] && [ node_modules/.package-lock.json -nt package-lock.json ]; then
  exit 0
fi
npm ci --no-audit --no-fund
