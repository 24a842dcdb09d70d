# Runs at install time (install(CODE) of the library component), after the
# library is in place: when the loader searches the folder it went to, the
# cache is rebuilt (or the install says to do it as root); otherwise the
# install says how programs find it. A DESTDIR or packaging install leaves the
# cache alone: the package's ldconfig trigger does it on the target system.
#   VELPOW_LDCONFIG  the ldconfig program
#   VELPOW_LIBDIR    the library folder, relative to the prefix
if(NOT "$ENV{DESTDIR}" STREQUAL "" OR CPACK_TOPLEVEL_DIRECTORY)
  return()
endif()
set(libdir "${CMAKE_INSTALL_PREFIX}/${VELPOW_LIBDIR}")
get_filename_component(libdir "${libdir}" REALPATH)

# "ldconfig -v -N -X" lists the folders it would scan, each at the start of a
# line and followed by a colon, without touching the cache.
execute_process(COMMAND "${VELPOW_LDCONFIG}" -v -N -X OUTPUT_VARIABLE listing ERROR_QUIET)
string(REPLACE "\n" ";" lines "${listing}")
set(searched NO)
foreach(line IN LISTS lines)
  if(line MATCHES "^(/[^:]*):")
    get_filename_component(folder "${CMAKE_MATCH_1}" REALPATH)
    if(folder STREQUAL libdir)
      set(searched YES)
    endif()
  endif()
endforeach()

if(NOT searched)
  message(STATUS "velpow: the loader does not search ${libdir}: programs without a run path find "
    "libvelpow.so.1 there with LD_LIBRARY_PATH=${libdir}, or once the folder is named in a file of "
    "/etc/ld.so.conf.d/ and ldconfig has run")
  return()
endif()
execute_process(COMMAND "${VELPOW_LDCONFIG}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
if(status EQUAL 0)
  message(STATUS "velpow: ran ldconfig: programs find libvelpow.so.1 in ${libdir}")
else()
  message(STATUS "velpow: run ldconfig as root (sudo ldconfig) so that programs find libvelpow.so.1 in ${libdir}")
endif()
