# The Debian packages, one per install component, made by CPack's DEB
# generator (scripts/dev.sh package):
#
#   component    package          section    holds
#   library      libvelpow1       libs       libvelpow.so.1 and its versioned file
#   development  libvelpow-dev    libdevel   header, libvelpow.so link, velpow.pc, CMake package, velpow(3)
#   program      vel-pow          utils      the program(s) and their manual pages
#   python       python3-velpow   python     the ctypes module (architecture all)
#
# Each also carries share/doc/<package>/copyright and changelog.gz. CPack
# cannot leave out its ldconfig maintainer scripts nor check a symbols file;
# VelpowDebFinish.cmake does both after the packages are made, and gives them
# the same bytes whoever builds them, wherever and whenever: every time in
# them is the source date below, no file holds a path of the build.
option(VELPOW_DEB "Configure the Debian packages (per-package documents, CPack)" OFF)
if(NOT VELPOW_DEB)
  return()
endif()

set(VELPOW_MAINTAINER "The vel-pow developers <vel-pow@example.org>")
# The source date: the time of the changelog's latest entry, as Debian's own
# builds take it (SOURCE_DATE_EPOCH). It is every file's time in the packages
# and the time of their archive members, never the clock of the build.
find_program(VELPOW_DPKG_PARSECHANGELOG dpkg-parsechangelog REQUIRED)
execute_process(
  COMMAND ${VELPOW_DPKG_PARSECHANGELOG} -l ${PROJECT_SOURCE_DIR}/packaging/changelog -STimestamp
  OUTPUT_VARIABLE VELPOW_SOURCE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
set(velpow_packages library libvelpow1 development libvelpow-dev program vel-pow python python3-velpow)

# share/doc/<package>/: the DEP-5 copyright and the changelog, gzip -9n so the
# bytes do not depend on the time of the build.
set(velpow_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${velpow_changelog_gz}
  COMMAND sh -c "gzip -9n -c '${PROJECT_SOURCE_DIR}/packaging/changelog' > '${velpow_changelog_gz}'"
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(velpow_changelog ALL DEPENDS ${velpow_changelog_gz})
set(velpow_remaining ${velpow_packages})
while(velpow_remaining)
  list(POP_FRONT velpow_remaining component package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${velpow_changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endwhile()

# The library package's control files from the repository: the symbols file
# (checked against the built library after packaging) and the ldconfig trigger.
set(velpow_control ${PROJECT_BINARY_DIR}/packaging/control)
configure_file(${PROJECT_SOURCE_DIR}/packaging/libvelpow1.symbols ${velpow_control}/symbols COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/libvelpow1.triggers ${velpow_control}/triggers COPYONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vel-pow)
set(CPACK_PACKAGE_VENDOR "The vel-pow developers")
set(CPACK_PACKAGE_CONTACT "${VELPOW_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL library development program python)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELPOW_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# A cross build (cmake/aarch64-linux-gnu.cmake) names its packages'
# architecture, and its libraries are found in its sysroot, whose own dpkg
# database (DPKG_ADMINDIR, set by scripts/dev.sh) tells dpkg-shlibdeps the
# packages they come from.
if(VELPOW_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VELPOW_DEB_ARCHITECTURE})
endif()
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSROOT)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE} ${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvelpow1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# Only the library component has a shared object, so only it gets a shlibs file.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${velpow_control}/symbols ${velpow_control}/triggers)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "proof-of-work digest of vel-pow block headers (shared library)
libvelpow computes the proof-of-work digest of a block header in-process,
exactly as the vel-pow program does: Argon2id with fixed parameters below
block height 33550 and the memory-hard sandglass hash from it on. A context
holds one thread's scratch memory and is reused by every call; batches of
headers are hashed several side by side, as many as the processor's
second-level cache suits.

This package contains the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvelpow-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
# velpow.h includes neither OpenSSL's nor libargon2's headers and velpow.pc
# names neither library: building against libvelpow needs only libvelpow1.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvelpow1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "proof-of-work digest of vel-pow block headers (development files)
libvelpow computes the proof-of-work digest of a block header in-process,
exactly as the vel-pow program does: Argon2id with fixed parameters below
block height 33550 and the memory-hard sandglass hash from it on.

This package contains the C header velpow.h, the libvelpow.so link, the
pkg-config file, the CMake package (find_package(velpow), target
velpow::velpow) and the velpow(3) manual page.")

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME vel-pow)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
# vel-pow-tune, the tuning advisor, installs with this component too. It
# links libvelpow, which dpkg-shlibdeps sees only as a private library of
# this build (no shlibs file yet), so the dependency is named here.
# vel-pow-controller is a Python script (standard library only).
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "libvelpow1 (>= ${PROJECT_VERSION}), python3")
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "CPU proof-of-work engine for vel-pow block headers
vel-pow computes the proof-of-work digest of a block header (Argon2id below
block height 33550, the memory-hard sandglass hash from it on) and searches
a range of nonces for headers whose digest is below a target. A node or
wallet runs it as a subprocess: it reports solutions and its hash rate as
lines of text and takes throttle changes on its standard input.

Environment variables choose the CPU, the lanes (one, or a batch of two to
six), the prefetch hint and the BMI2 walk; they change speed, never a
digest. vel-pow-tune measures them on the machine it runs on and prints the
settings to use. vel-pow-controller runs one pinned search per core of a
machine; the integration guide and the examples (GNU parallel over ssh, a
Slurm job array, a Kubernetes Indexed Job) take it to many machines.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-velpow)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libvelpow1 (>= ${PROJECT_VERSION}), python3")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "proof-of-work digest of vel-pow block headers (Python 3 module)
The velpow module computes the proof-of-work digest of a block header
through libvelpow, with ctypes: velpow.hash() for one header,
velpow.hash_many() for a batch spread over threads with a context each, and
velpow.Context for explicit reuse and speed flags. The library releases the
interpreter lock while it hashes.")

# Read by VelpowDebFinish.cmake, which runs in CPack's own process.
set(CPACK_VELPOW_SYMBOLS_FILE ${PROJECT_SOURCE_DIR}/packaging/libvelpow1.symbols)
set(CPACK_VELPOW_VERSION ${PROJECT_VERSION})
set(CPACK_VELPOW_SOURCE_DATE ${VELPOW_SOURCE_DATE})
# The strip of the build's own processor (the cross tools' in a cross build).
set(CPACK_VELPOW_STRIP ${CMAKE_STRIP})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/VelpowDebFinish.cmake)

include(CPack)
