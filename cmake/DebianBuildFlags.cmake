# Debian's build flags, as dpkg-buildflags gives them for this machine (or
# for DEB_HOST_ARCH in a cross build) with DEB_BUILD_MAINT_OPTIONS from the
# environment: the packages are built as Debian builds its own. Read before
# the compilers are found (CMAKE_PROJECT_INCLUDE_BEFORE), so they become the
# initial flags; a toolchain file appends its own after them.
#
# dpkg-buildflags runs in the source folder: its -ffile-prefix-map names the
# folder it is run in, which keeps build paths out of the binaries.
find_program(VELPOW_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${VELPOW_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    OUTPUT_VARIABLE velpow_deb_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# The packages are stripped (CPACK_STRIP_FILES) and no debug-symbol package
# keeps what -g gives, so it would be compiled only to be thrown away; -g
# changes no generated code.
foreach(kind CFLAGS CXXFLAGS)
  string(REGEX REPLACE "(^| )-g( |$)" "\\1" velpow_deb_${kind} "${velpow_deb_${kind}}")
endforeach()
string(APPEND CMAKE_C_FLAGS_INIT " ${velpow_deb_CFLAGS} ${velpow_deb_CPPFLAGS}")
string(APPEND CMAKE_CXX_FLAGS_INIT " ${velpow_deb_CXXFLAGS} ${velpow_deb_CPPFLAGS}")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " ${velpow_deb_LDFLAGS}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " ${velpow_deb_LDFLAGS}")
message(STATUS "Debian's build flags: ${velpow_deb_CXXFLAGS} ${velpow_deb_CPPFLAGS} | ${velpow_deb_LDFLAGS}")
