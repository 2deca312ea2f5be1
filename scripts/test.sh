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

# The same unit tests built for the router's 32-bit MIPS, run under qemu.
# The cross build goes on beside the tests below at the lowest processor
# and disk priority, so it takes only the time they leave idle (the boxes
# spend most of theirs waiting) and hardly slows them; its tests run after.
# In a process group of its own (job control on for the start), so that it
# ends whole if this script stops early; not in a session of its own, since
# the kernel shares the processor between sessions before it looks at nice.
mipsel_log=build/mipsel-build.log
set -m
ZARN_WERROR="$werror" nice -n 19 ionice -c 3 \
  bash scripts/test-mipsel.sh --build-only >"$mipsel_log" 2>&1 &
mipsel_build=$!
set +m
trap 'kill -- "-$mipsel_build" 2>/dev/null || true' EXIT

# The black-box suite inside runs its tests in parallel (tests/e2e/README.md).
ctest --test-dir build --output-on-failure -j "$(nproc)"

echo "waiting for the mipsel build (its output: $mipsel_log)"
if ! wait "$mipsel_build"; then
  cat "$mipsel_log"
  echo "the mipsel build failed" >&2
  exit 1
fi
trap - EXIT
tail -n 3 "$mipsel_log"
bash scripts/test-mipsel.sh --test-only
