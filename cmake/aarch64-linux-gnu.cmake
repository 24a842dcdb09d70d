# Cross build for 64-bit Arm Linux (Debian's arm64) with Debian's cross
# compiler, g++-aarch64-linux-gnu (g++ 12).
#
# The C library and libstdc++ come with the cross compiler; everything else
# the build links (libcrypto, libargon2, GoogleTest, Google Benchmark) comes
# from a private sysroot: Debian's arm64 packages unpacked into a folder of
# their own, never installed on the machine (scripts/dev.sh arm64 makes it).
# The same folder serves qemu-aarch64 as the root of the arm64 programs'
# shared libraries, for the tests and for `scripts/dev.sh arm64 run`.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DVELPOW_ARM64_SYSROOT=<folder> ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)

if(NOT VELPOW_ARM64_SYSROOT AND DEFINED ENV{VELPOW_ARM64_SYSROOT})
  set(VELPOW_ARM64_SYSROOT "$ENV{VELPOW_ARM64_SYSROOT}")
endif()
if(NOT VELPOW_ARM64_SYSROOT OR NOT IS_DIRECTORY "${VELPOW_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "VELPOW_ARM64_SYSROOT must name the unpacked arm64 packages "
                      "(scripts/dev.sh arm64 makes them); got '${VELPOW_ARM64_SYSROOT}'")
endif()
# The compiler checks run in projects of their own, which see only these.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELPOW_ARM64_SYSROOT)

# Debian's cross compiler keeps its own C library and headers where it always
# does, and adds the sysroot's /usr/include/aarch64-linux-gnu, /usr/include
# and library folders: the host's /usr/include drops out of its search.
set(CMAKE_SYSROOT "${VELPOW_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${VELPOW_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# A project built against an installed libvelpow outside the sysroot (as the
# install tests do) widens this one.
if(NOT CMAKE_FIND_ROOT_PATH_MODE_PACKAGE)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()

# The sysroot's libraries need others of the sysroot (libcrypto needs nothing
# more, Google Benchmark needs libstdc++ and libm): the linker follows them
# there.
set(velpow_arm64_libdirs "${VELPOW_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu:${VELPOW_ARM64_SYSROOT}/lib/aarch64-linux-gnu")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${velpow_arm64_libdirs}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${velpow_arm64_libdirs}")

# pkg-config (libargon2) reads the sysroot's .pc files only, and prefixes the
# paths they name with it.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR} "${VELPOW_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${VELPOW_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VELPOW_ARM64_SYSROOT}")

# Test programs (and GoogleTest's discovery of their tests) run under user-mode
# emulation, with the sysroot as the root of their shared libraries.
find_program(VELPOW_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${VELPOW_QEMU_AARCH64};-L;${VELPOW_ARM64_SYSROOT}")
# ldd for the target's programs: its dynamic loader, which lists what a
# program loads (the host's ldd would trace the emulator instead).
set(VELPOW_TARGET_LDD "${VELPOW_ARM64_SYSROOT}/lib/ld-linux-aarch64.so.1 --list")

# The Debian packages of this build are arm64's, with the library in Debian's
# multiarch folder, which GNUInstallDirs picks by itself in native builds only.
set(VELPOW_DEB_ARCHITECTURE arm64)
set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib)")
