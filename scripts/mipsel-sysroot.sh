#!/usr/bin/env bash
# Builds the private mipsel sysroot for the cross build: Debian's mipsel
# packages, unpacked into build-mipsel/sysroot, plus GoogleTest compiled
# from source with the project's 64-bit time flags.
#
# The host's dpkg and apt state are never touched: a private apt state
# under build-mipsel/mipsel-deps (architecture mipsel only) resolves and downloads
# the packages. Nothing is left half-done if a run is interrupted: the
# sysroot is marked complete only at the very end, and an incomplete one
# is rebuilt from scratch.
#
# Usage: scripts/mipsel-sysroot.sh [SYSROOT]   (default build-mipsel/sysroot)
# Needs: the host packages of scripts/test-mipsel.sh (cross g++, cmake, ninja).
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD

# Development packages the build needs; their runtime dependencies are
# resolved by apt. Add new libraries here.
packages=(
  libboost1.81-dev nlohmann-json3-dev libfmt-dev
  libssl-dev libcurl4-openssl-dev zlib1g-dev libzstd-dev libyaml-dev
  googletest
  libc6 libstdc++6 libgcc-s1
)

# Pulled in by the -dev packages but supplied by the cross toolchain
# (/usr/mipsel-linux-gnu); a second copy of libc's headers would only
# shadow the toolchain's.
exclude=(
  libc6-dev libc-dev-bin linux-libc-dev libcrypt-dev libnsl-dev
  libtirpc-dev rpcsvc-proto libstdc++-12-dev libgcc-12-dev
)

sysroot=$(realpath -m "${1:-build-mipsel/sysroot}")
work=$(dirname "$sysroot")/mipsel-deps
toolchain=$root_dir/cmake/mipsel-toolchain.cmake
stamp_file=$sysroot/.zarn-sysroot

# The stamp names everything the sysroot was made from; same stamp, no work.
stamp=$( {
  printf '%s\n' "recipe 1" "${packages[@]}" -- "${exclude[@]}"
  sha256sum <"$toolchain"
} | sha256sum | cut -d' ' -f1)
if [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$stamp" ]; then
  echo "mipsel sysroot up to date: $sysroot"
  exit 0
fi

mkdir -p "$work"
# One builder at a time; a second run waits, then finds the stamp.
exec 9>"$work/lock"
flock 9
if [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$stamp" ]; then
  echo "mipsel sysroot up to date: $sysroot"
  exit 0
fi
echo "building mipsel sysroot: $sysroot"

# --- private apt: mipsel only, empty dpkg status, host keyrings ---------
apt_dir=$work/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/sources.list.d"
: >"$apt_dir/status"
: >"$apt_dir/sources.list"
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$apt_dir/sources.list"
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && cp "$f" "$apt_dir/sources.list.d/"
done
apt_opts=(
  -o APT::Architecture=mipsel -o APT::Architectures::=mipsel
  -o Dir::State="$apt_dir" -o Dir::State::lists="$apt_dir/lists"
  -o Dir::State::status="$apt_dir/status"
  -o Dir::Cache="$apt_dir" -o Dir::Cache::archives="$apt_dir/archives"
  -o Dir::Etc::sourcelist="$apt_dir/sources.list"
  -o Dir::Etc::sourceparts="$apt_dir/sources.list.d"
  -o Debug::NoLocking=1 -o APT::Sandbox::User=root
  -o Acquire::Retries=3
)

# A third-party source without mipsel may fail here; what matters is that
# Debian's archive answered, which the resolver below checks.
apt-get "${apt_opts[@]}" -qq update || echo "warning: apt-get update reported errors (see above)" >&2

# Resolve the dependency closure as apt would install it on an empty system.
mapfile -t resolved < <(apt-get "${apt_opts[@]}" -s install --no-install-recommends "${packages[@]}" |
  awk '$1 == "Inst" { print $2 }')
if [ "${#resolved[@]}" -eq 0 ]; then
  echo "mipsel sysroot: apt resolved no packages" >&2
  exit 1
fi
wanted=()
for p in "${resolved[@]}"; do
  skip=0
  for x in "${exclude[@]}"; do [ "$p" = "$x" ] && skip=1; done
  [ "$skip" = 0 ] && wanted+=("$p")
done

debs=$work/debs
rm -rf "$debs"
mkdir -p "$debs"
(cd "$debs" && apt-get "${apt_opts[@]}" -qq download "${wanted[@]}")
echo "downloaded ${#wanted[@]} packages"

# --- unpack into a fresh tree, then fix symlinks -------------------------
tmp=$sysroot.tmp
rm -rf "$tmp"
mkdir -p "$tmp"
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$tmp"
done

# Absolute links (libz.so -> /lib/mipsel-linux-gnu/libz.so.1.2.13) would
# point at the host; make them relative so they stay inside the sysroot.
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  rel=$(realpath -m -s --relative-to="$(dirname "$link")" "$tmp$target")
  ln -sfn "$rel" "$link"
done < <(find "$tmp" -type l -lname '/*' -print0)

# The tree moves into place before GoogleTest is built so that no
# temporary path ends up in its binaries; the stamp, written last, is what
# marks the sysroot complete.
rm -rf "$sysroot"
mv "$tmp" "$sysroot"

# --- GoogleTest from Debian's sources, with our flags --------------------
# Debian's prebuilt libgtest was compiled without _TIME_BITS=64 /
# _FILE_OFFSET_BITS=64; gtest-port.h has inline wrappers around struct stat
# that would then exist in two layouts under one name.
gtest_build=$work/gtest-build
rm -rf "$gtest_build"
# Quiet unless a step fails; then its whole output is shown.
run_logged() {
  local log=$work/$1.log
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "failed: $*" >&2; return 1; }
}
run_logged gtest-configure cmake -S "$sysroot/usr/src/googletest" -B "$gtest_build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZARN_MIPSEL_SYSROOT="$sysroot" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX="$sysroot/usr/local" \
  -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
run_logged gtest-build cmake --build "$gtest_build"
run_logged gtest-install cmake --install "$gtest_build"

echo "$stamp" >"$stamp_file"
rm -rf "$gtest_build" "$debs" "$apt_dir"
echo "mipsel sysroot ready: $sysroot ($(du -sh "$sysroot" | cut -f1))"
