# Runs in CPack after the .deb files are made (CPACK_POST_BUILD_SCRIPTS).
#
# CPack gives the library package postinst/postrm scripts that call ldconfig;
# libvelpow1 ships an ldconfig trigger instead, so the scripts go. Its symbols
# file is compared with the library's exported symbols: any symbol added or
# removed fails the build until packaging/libvelpow1.symbols is updated
# (dpkg-gensymbols -c4).
#
# Every package is rebuilt by dpkg-deb with root as owner, which also writes
# the control members in the order dpkg expects.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  string(REGEX REPLACE "_.*" "" package "${name}")
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/velpow-finish/${package}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}/velpow-finish")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)

  foreach(script postinst postrm)
    if(EXISTS "${tree}/DEBIAN/${script}")
      file(READ "${tree}/DEBIAN/${script}" text)
      if(text MATCHES "ldconfig")
        file(REMOVE "${tree}/DEBIAN/${script}")
      endif()
    endif()
  endforeach()

  if(package STREQUAL "libvelpow1")
    file(GLOB_RECURSE libraries LIST_DIRECTORIES false "${tree}/usr/lib/*/libvelpow.so.*.*")
    if(NOT libraries)
      file(REMOVE "${deb}")
      message(FATAL_ERROR "libvelpow1 holds no versioned libvelpow.so")
    endif()
    set(args)
    foreach(lib IN LISTS libraries)
      list(APPEND args "-e${lib}")
    endforeach()
    execute_process(
      COMMAND dpkg-gensymbols -plibvelpow1 "-v${CPACK_VELPOW_VERSION}" "-P${tree}"
              "-I${CPACK_VELPOW_SYMBOLS_FILE}" "-O${tree}.symbols" -c4 ${args}
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
      file(REMOVE "${deb}")
      message(FATAL_ERROR "libvelpow's exported symbols differ from ${CPACK_VELPOW_SYMBOLS_FILE}:\n${out}"
        "Update that file (the diff above shows how) if the change is meant.")
    endif()
  endif()

  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}" "${tree}.symbols")
endforeach()
