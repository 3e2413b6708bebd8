# Services the tests need, each started only when installed.
# Sourced by test.sh; every service is private to this run.

_qn_service_pids=()

start_test_services() {
  export QN_TEST_RUNTIME_DIR
  QN_TEST_RUNTIME_DIR=$(mktemp -d /tmp/qn-test-run.XXXXXX)
  chmod 700 "$QN_TEST_RUNTIME_DIR"
  if command -v Xvfb >/dev/null && [ -z "${DISPLAY:-}" ]; then
    local n=99
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >"$QN_TEST_RUNTIME_DIR/xvfb.log" 2>&1 &
    _qn_service_pids+=($!)
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  fi
  if command -v pulseaudio >/dev/null; then
    export XDG_RUNTIME_DIR="$QN_TEST_RUNTIME_DIR"
    pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
      --load="module-native-protocol-unix" --load="module-null-sink sink_name=qn_test" \
      >"$QN_TEST_RUNTIME_DIR/pulse.log" 2>&1 &
    _qn_service_pids+=($!)
    for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/pulse/native" ] && break; sleep 0.1; done
  fi
}

stop_test_services() {
  for pid in "${_qn_service_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
