#!/usr/bin/env bash
# Builds the daemon and runs every test suite. Needs root (apt-get, and the
# black-box tests run the daemon inside its own namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Warnings are errors here (ZARN_WERROR=OFF in the environment to relax).
werror="${ZARN_WERROR:-ON}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DZARN_WERROR="$werror"
cmake --build build
# The black-box suite inside runs its tests in parallel (tests/e2e/README.md).
ctest --test-dir build --output-on-failure -j "$(nproc)"

# The same unit tests built for the router's 32-bit MIPS, run under qemu.
ZARN_WERROR="$werror" bash scripts/test-mipsel.sh
