#!/usr/bin/env bash
# Runs zarn-helper as a demonstration: inside a throw-away router box with a
# simulated Mihomo core, panel, code host and internet (tests/e2e/box/scene.py),
# its console reachable from this machine at http://127.0.0.1:19090
# (--port N or DEMO_PORT=N to change). Needs root.
# Ctrl-C stops it and leaves nothing behind.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: needs root (the demo runs in its own network namespace)" >&2
  exit 1
fi
bash scripts/setup.sh
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja
fi
# The stand-in core (core_launcher) is what the demo's code host publishes.
cmake --build build --target zarn-helper core_launcher

export ZARN_HELPER_BIN="$PWD/build/zarn-helper"
export ZARN_CORE_LAUNCHER="$PWD/build/core_launcher"
exec /usr/bin/python3 -B tests/e2e/box/demo.py "$@"
