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
# Tests that start browser engines run in a smaller second pass, so a
# loaded machine does not starve their page clocks. In both passes one
# rerun absorbs a timing miss under load; a real fault fails twice.
status=0
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600 -LE 'engine|web' \
  --repeat until-pass:2 "$@" || status=1
ctest --test-dir "$build" --output-on-failure --parallel 6 --timeout 600 -L 'engine|web' \
  --repeat until-pass:2 "$@" || status=1
exit $status
