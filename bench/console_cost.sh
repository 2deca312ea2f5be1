#!/usr/bin/env bash
# What the built-in console costs the daemon: the stripped binary with the
# console table minus the same build with an empty table (x86_64 and
# mipsel), the files' sizes, and the time to decode them per request
# (mipsel under qemu). See bench/README.md.
#
# Needs the usual builds first: build/ (with the console: ZARN_CONSOLE=npm
# or tree) and build-mipsel/ (scripts/test-mipsel.sh). Makes three more
# build folders of its own, without tests: build-console-none,
# build-mipsel-console-none (ZARN_CONSOLE=none) and build-mipsel-bench.
#
# Usage: bench/console_cost.sh
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

target_cost_bytes=150000            # 150 KB
target_index_bytes=$((300 * 1024))  # 300 KiB
sysroot=$PWD/build-mipsel/sysroot
toolchain=cmake/mipsel-toolchain.cmake
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

configure_and_build() {  # dir target cmake-args...
  local dir=$1 target=$2
  shift 2
  { cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DZARN_BUILD_TESTS=OFF "${launcher[@]}" "$@" &&
    cmake --build "$dir" --target "$target"; } >"$scratch/build.log" 2>&1 ||
    { echo "build of $dir failed:" >&2; tail -20 "$scratch/build.log" >&2; return 1; }
}

stripped() {  # strip-tool binary
  "$1" --strip-all -o "$scratch/s" "$2" && stat -c %s "$scratch/s"
}

verdict() { if [ "$1" -eq 1 ]; then echo ok; else echo OVER; fi; }

mode=$(sed -n 's/^ZARN_CONSOLE:STRING=//p' build/CMakeCache.txt 2>/dev/null)
if [ "$mode" = "none" ] || [ ! -x build/zarn-helper ]; then
  echo "build/ must be a build with the console (ZARN_CONSOLE=npm or tree)" >&2
  exit 1
fi
source=$( [ "$mode" = "tree" ] && echo src/web/console_data.cpp || echo build/console/console_data.cpp)

echo "console table: $source"
printf '  %-12s %10s %10s\n' file decoded stored
index=0
stored_total=0
while read -r name size stored; do
  printf '  %-12s %10d %10d\n' "$name" "$size" "$stored"
  stored_total=$((stored_total + stored))
  [ "$name" = "index.html" ] && index=$size
done < <(sed -n 's|^// \([^:]*\): \([0-9]*\) bytes, sha256 [0-9a-f]*, deflated to \([0-9]*\) bytes$|\1 \2 \3|p' "$source")
echo "  stored in all: $stored_total bytes"
echo "  index.html decoded: $index bytes (target <= $target_index_bytes: $(verdict $((index <= target_index_bytes))))"
echo

configure_and_build build-console-none zarn-helper -DZARN_CONSOLE=none || exit 1
x_with=$(stripped strip build/zarn-helper)
x_none=$(stripped strip build-console-none/zarn-helper)
printf '%-28s %12s %12s %10s\n' "stripped binary" "with" "empty table" "cost"
printf '%-28s %12d %12d %10d   (target < %d: %s)\n' x86_64 "$x_with" "$x_none" $((x_with - x_none)) \
  $target_cost_bytes "$(verdict $((x_with - x_none < target_cost_bytes)))"

if [ -x build-mipsel/zarn-helper ] && [ -f "$sysroot/lib/ld.so.1" ]; then
  cross=(-DCMAKE_TOOLCHAIN_FILE=$toolchain -DZARN_MIPSEL_SYSROOT=$sysroot)
  configure_and_build build-mipsel-console-none zarn-helper "${cross[@]}" -DZARN_CONSOLE=none || exit 1
  m_with=$(stripped mipsel-linux-gnu-strip build-mipsel/zarn-helper)
  m_none=$(stripped mipsel-linux-gnu-strip build-mipsel-console-none/zarn-helper)
  printf '%-28s %12d %12d %10d   (target < %d: %s)\n' mipsel "$m_with" "$m_none" $((m_with - m_none)) \
    $target_cost_bytes "$(verdict $((m_with - m_none < target_cost_bytes)))"
  printf '%-28s %12s   (%.2f MiB; NEEDED: %s)\n' "mipsel stripped, in all" "$m_with" \
    "$(echo "$m_with / 1048576" | bc -l)" \
    "$(mipsel-linux-gnu-readelf -d build-mipsel/zarn-helper | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')"
  zstd_lib=$(ls "$sysroot"/usr/lib/mipsel-linux-gnu/libzstd.so.1.* 2>/dev/null | head -1)
  if [ -n "$zstd_lib" ]; then
    printf '%-28s %12d   (Debian mipsel %s, stripped; the router needs it as a package)\n' \
      "libzstd shared library" "$(stripped mipsel-linux-gnu-strip "$zstd_lib")" "$(basename "$zstd_lib")"
  fi
else
  echo "mipsel: no build-mipsel/ (run scripts/test-mipsel.sh first)" >&2
fi
echo

echo "decoding per request (bench/console_decode_bench), x86_64:"
configure_and_build build-console-bench console_decode_bench -DZARN_CONSOLE=tree -DZARN_BUILD_BENCH=ON || exit 1
build-console-bench/bench/console_decode_bench 300 | sed 's/^/  /'
if [ -f "$sysroot/lib/ld.so.1" ] && command -v qemu-mipsel >/dev/null; then
  echo "mipsel under qemu-mipsel (emulated: for comparison only, not a router figure):"
  configure_and_build build-mipsel-bench console_decode_bench "${cross[@]}" -DZARN_CONSOLE=tree \
    -DZARN_BUILD_BENCH=ON || exit 1
  qemu-mipsel -L "$sysroot" build-mipsel-bench/bench/console_decode_bench 30 | sed 's/^/  /'
fi
