#!/usr/bin/env bash
# Peak memory (VmHWM above idle) of reading a release listing, x86_64 next
# to mipsel under qemu: the hostile listings of 4,194,303 bytes of empty
# objects (one byte under the lookup's 4 MiB cap) and a real-sized one,
# each read by the daemon's reader and, for comparison, as one whole tree.
# See bench/README.md.
#
# Usage: bench/listing_memory.sh
#   X86_BENCH, MIPSEL_BENCH, MIPSEL_SYSROOT override the default paths.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

x86_bench=${X86_BENCH:-build-bench/bench/listing_memory}
mipsel_bench=${MIPSEL_BENCH:-build-mipsel/bench/listing_memory}
mipsel_sysroot=${MIPSEL_SYSROOT:-build-mipsel/sysroot}

run_all() {
  local label=$1
  shift
  echo "$label"
  for listing in empty-array empty-assets real; do
    for reader in kept tree; do
      printf '  '
      "$@" "$listing" "$reader" || echo "(run failed)"
    done
  done
}

if [ -x "$x86_bench" ]; then
  run_all "x86_64 ($x86_bench)" "$x86_bench"
else
  echo "x86_64: $x86_bench not built (cmake -S . -B build-bench -G Ninja -DZARN_BUILD_BENCH=ON && cmake --build build-bench --target listing_memory)" >&2
fi

if [ -x "$mipsel_bench" ] && command -v qemu-mipsel >/dev/null; then
  # qemu-user reports its own VmHWM; the guest's heap is host memory of the
  # same process, so the growth above idle is the guest's (the emulator's
  # own translation buffers grow a little with the code run).
  run_all "mipsel under qemu ($mipsel_bench)" qemu-mipsel -L "$mipsel_sysroot" "$mipsel_bench"
else
  echo "mipsel: $mipsel_bench or qemu-mipsel missing (bash scripts/test-mipsel.sh with -DZARN_BUILD_BENCH=ON, see bench/README.md)" >&2
fi
