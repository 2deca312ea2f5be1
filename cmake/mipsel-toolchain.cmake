# Cross build for 32-bit little-endian MIPS with Debian's mipsel-linux-gnu
# toolchain, against the private sysroot made by scripts/mipsel-sysroot.sh.
# The C library and libstdc++ come from the cross toolchain itself; the
# sysroot holds the third-party libraries and the runtime for qemu.
#
#   cmake -S . -B build-mipsel -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-toolchain.cmake
#
# ZARN_MIPSEL_SYSROOT (cache or environment) moves the sysroot; the default
# is build-mipsel/sysroot next to this file's folder.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(NOT ZARN_MIPSEL_SYSROOT)
  if(DEFINED ENV{ZARN_MIPSEL_SYSROOT})
    set(ZARN_MIPSEL_SYSROOT "$ENV{ZARN_MIPSEL_SYSROOT}")
  else()
    get_filename_component(ZARN_MIPSEL_SYSROOT
      "${CMAKE_CURRENT_LIST_DIR}/../build-mipsel/sysroot" ABSOLUTE)
  endif()
endif()
set(ZARN_MIPSEL_SYSROOT "${ZARN_MIPSEL_SYSROOT}" CACHE PATH
  "Private mipsel sysroot (scripts/mipsel-sysroot.sh)")
# try_compile projects read this file again; hand them the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZARN_MIPSEL_SYSROOT)

if(NOT EXISTS "${ZARN_MIPSEL_SYSROOT}/lib/ld.so.1")
  message(FATAL_ERROR
    "mipsel sysroot missing at ${ZARN_MIPSEL_SYSROOT}: run scripts/mipsel-sysroot.sh")
endif()

# --sysroot swaps the host's /usr/include for the sysroot's, so no x86
# header can leak into the cross build.
set(CMAKE_SYSROOT "${ZARN_MIPSEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${ZARN_MIPSEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# 64-bit time_t and off_t on a 32-bit CPU: time stamps past 2038 and files
# past 2 GiB. The multiarch header folder (openssl/configuration.h,
# curl/curlbuild.h, ...) goes after the toolchain's own libc headers.
set(_zarn_mipsel_flags
  "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -idirafter ${ZARN_MIPSEL_SYSROOT}/usr/include/mipsel-linux-gnu")

# Shared libraries pull in their own dependencies (libcurl -> libssl,
# libnghttp2, ...); the linker finds those through rpath-link.
set(_zarn_mipsel_link
  "-Wl,-rpath-link,${ZARN_MIPSEL_SYSROOT}/lib/mipsel-linux-gnu -Wl,-rpath-link,${ZARN_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu")
set(_zarn_mipsel_exe_link "${_zarn_mipsel_link}")

# Position-independent code on MIPS goes through the GOT for every call and
# global: a PIE daemon is about twice the size of a fixed-address one
# (1.47 vs 0.69 MiB stripped). Routers are short of flash, so the default
# is a fixed-address executable; ZARN_MIPSEL_PIE=ON brings PIE back.
# A fixed-address executable also calls shared-library functions through
# PLT entries (-mplt) instead of loading each address from the GOT and
# restoring $gp after every call: 11 % less code. OpenWrt's own toolchain
# is configured this way (--with-mips-plt); Debian's is not.
option(ZARN_MIPSEL_PIE "Build mipsel executables as PIE" OFF)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZARN_MIPSEL_PIE)
if(NOT ZARN_MIPSEL_PIE)
  string(APPEND _zarn_mipsel_flags " -fno-pie -mplt")
  string(APPEND _zarn_mipsel_exe_link " -no-pie")
endif()

set(CMAKE_C_FLAGS_INIT "${_zarn_mipsel_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_zarn_mipsel_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_zarn_mipsel_exe_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_zarn_mipsel_link}")

# CTest runs (and gtest_discover_tests lists) the test binaries under qemu,
# which loads ld.so.1 and every library from the sysroot.
find_program(ZARN_QEMU_MIPSEL NAMES qemu-mipsel qemu-mipsel-static)
if(ZARN_QEMU_MIPSEL)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZARN_QEMU_MIPSEL};-L;${ZARN_MIPSEL_SYSROOT}")
endif()
