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

# The unit tests, and the black-box suite, which runs its tests in parallel
# (tests/e2e/README.md) and keeps every processor busy.
ctest --test-dir build --output-on-failure -j "$(nproc)" -E '^e2e_browser$'

# The browser suite leaves about half of the processors' time idle (its
# scenes wait on the page and on the stand-in core), so the cross build for
# the router's 32-bit MIPS goes on beside it, at the lowest priority and in
# this session (the kernel weighs sessions against each other before nice).
mipsel_log=build/mipsel-build.log
ZARN_WERROR="$werror" nice -n 19 bash scripts/test-mipsel.sh --build-only >"$mipsel_log" 2>&1 &
mipsel_build=$!
browser_status=0
ctest --test-dir build --output-on-failure -R '^e2e_browser$' || browser_status=$?
mipsel_status=0
wait "$mipsel_build" || mipsel_status=$?
cat "$mipsel_log"
[ "$browser_status" = 0 ] || exit "$browser_status"
[ "$mipsel_status" = 0 ] || { echo "the mipsel build failed (exit status $mipsel_status)" >&2; exit "$mipsel_status"; }

# The same unit tests for the router's 32-bit MIPS, run under qemu at full
# priority (some of them measure time); the build above is already done.
ZARN_WERROR="$werror" bash scripts/test-mipsel.sh
