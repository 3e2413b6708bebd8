#!/usr/bin/env bash
# Installs what is needed, builds, starts the services the tests use, runs ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/install-node-deps.sh"
bash "$root/scripts/build.sh"
# shellcheck source=scripts/services.sh
source "$root/scripts/services.sh"
start_test_services
trap stop_test_services EXIT
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
