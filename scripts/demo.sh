#!/usr/bin/env bash
# Runs zarn-helper as a demonstration: inside a throw-away router box with a
# simulated Mihomo core, panel and internet, reachable from this machine at
# http://127.0.0.1:19090 (DEMO_PORT or --port to change). Needs root.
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
cmake --build build --target zarn-helper

export ZARN_HELPER_BIN="$PWD/build/zarn-helper"
exec /usr/bin/python3 -B tests/e2e/box/demo.py "$@"
