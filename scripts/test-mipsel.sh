#!/usr/bin/env bash
# Cross-builds the daemon and the unit tests for 32-bit little-endian MIPS
# and runs the tests under qemu-mipsel. Needs root on Debian 12 (installs
# the cross toolchain and qemu when missing).
#
# Usage: scripts/test-mipsel.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

build="build-mipsel"

host_packages=(
  cmake ninja-build g++-mipsel-linux-gnu binutils-mipsel-linux-gnu qemu-user
)
bash scripts/setup.sh "${host_packages[@]}"

bash scripts/mipsel-sysroot.sh "$build/sysroot"

# Compiler flags live in the toolchain file and are read into the cache
# only on a first configure: start the cache afresh when the file changed.
fresh=()
toolchain_hash=$(sha256sum cmake/mipsel-toolchain.cmake | cut -d' ' -f1)
if [ "$(cat "$build/.toolchain-hash" 2>/dev/null)" != "$toolchain_hash" ]; then
  fresh=(--fresh)
fi
cmake "${fresh[@]}" -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-toolchain.cmake \
  -DZARN_MIPSEL_SYSROOT="$PWD/$build/sysroot" \
  -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DZARN_CONSOLE=tree \
  -DZARN_WERROR="${ZARN_WERROR:-OFF}"
echo "$toolchain_hash" >"$build/.toolchain-hash"
cmake --build "$build"

# Debian's mipsel libraries were built with a 32-bit time_t and off_t; our
# code uses 64-bit ones. A call into one of these functions would pass or
# return the wrong width, so under qemu it would misbehave in ways the
# router (64-bit time throughout) never sees. Use the listed alternatives.
abi_traps=(
  # OpenSSL: use ASN1_TIME_diff, ASN1_TIME_to_tm, ASN1_TIME_set_string_X509,
  # X509_cmp_current_time, X509_gmtime_adj (long seconds)
  ASN1_GENERALIZEDTIME_adj ASN1_GENERALIZEDTIME_set ASN1_TIME_adj
  ASN1_TIME_cmp_time_t ASN1_TIME_set ASN1_UTCTIME_adj ASN1_UTCTIME_cmp_time_t
  ASN1_UTCTIME_set BIO_socket_wait BIO_wait OPENSSL_gmtime
  OSSL_PARAM_BLD_push_time_t OSSL_PARAM_construct_time_t OSSL_PARAM_get_time_t
  OSSL_PARAM_set_time_t X509_STORE_CTX_set_time X509_VERIFY_PARAM_get_time
  X509_VERIFY_PARAM_set_time X509_cmp_time X509_time_adj X509_time_adj_ex
  SSL_sendfile
  # libcurl: parse HTTP dates ourselves
  curl_getdate
)
bad=0
for bin in "$build/zarn-helper" "$build/tests/unit/unit_tests"; do
  [ -f "$bin" ] || continue
  imported=$(mipsel-linux-gnu-nm -D --undefined-only "$bin" | awk '{ sub(/@.*/, "", $NF); print $NF }')
  for sym in "${abi_traps[@]}"; do
    if grep -qx "$sym" <<<"$imported"; then
      echo "$bin calls $sym, whose time_t/off_t width differs between our code and Debian's mipsel library" >&2
      bad=1
    fi
  done
done
[ "$bad" = 0 ] || exit 1

# The black-box suite (label e2e) starts the daemon binary directly, which
# a mipsel binary cannot do on this host; the unit tests run under qemu.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -LE e2e "$@"
