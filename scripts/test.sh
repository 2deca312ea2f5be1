#!/usr/bin/env bash
# Builds the daemon and runs every test suite. Needs root (apt-get, and the
# black-box tests run the daemon inside its own namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"

# The same unit tests built for the router's 32-bit MIPS, run under qemu.
bash scripts/test-mipsel.sh
