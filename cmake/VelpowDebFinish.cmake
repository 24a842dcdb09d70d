# Runs in CPack after the .deb files are made (CPACK_POST_BUILD_SCRIPTS).
#
# CPack gives the library package postinst/postrm scripts that call ldconfig;
# libvelpow1 ships an ldconfig trigger instead, so the scripts go. Its symbols
# file is compared with the library's exported symbols: any symbol added or
# removed fails the build until packaging/libvelpow1.symbols is updated
# (dpkg-gensymbols -c4).
#
# Every package is rebuilt by dpkg-deb with root as owner, which also writes
# the control members in the order dpkg expects, and with nothing of the
# build's own clock or umask: every file and archive member carries the
# source date (CPACK_VELPOW_SOURCE_DATE, the changelog's), every file the
# permissions Debian gives it (0755 for directories and programs, 0644 for
# the rest). dpkg-deb sorts the members by name.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_VELPOW_SOURCE_DATE}")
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

  # CPack strips debugging symbols only; the compiler's .comment and the
  # .note section go too, as dh_strip does.
  file(GLOB candidates LIST_DIRECTORIES false "${tree}/usr/bin/*" "${tree}/usr/lib/*/lib*.so.*.*")
  set(elves)
  foreach(f IN LISTS candidates)
    file(READ "${f}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46" AND NOT IS_SYMLINK "${f}")
      list(APPEND elves "${f}")
    endif()
  endforeach()
  if(elves)
    execute_process(COMMAND ${CPACK_VELPOW_STRIP} --remove-section=.comment --remove-section=.note ${elves}
      COMMAND_ERROR_IS_FATAL ANY)
  endif()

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

  # The md5sums of what the package now holds, in the order of the names.
  # Then the permissions as dh_fixperms gives them, whatever the umask of the
  # build: what anyone may run stays executable for all, nothing is writable
  # but by its owner. Then every time the source date.
  execute_process(
    COMMAND sh -c "find . -path ./DEBIAN -prune -o -type f -print | sed 's|^[.]/||' | LC_ALL=C sort |
                     xargs -r md5sum > DEBIAN/md5sums &&
                   chmod -R u=rwX,go=rX . &&
                   find . -exec touch -h -d @${CPACK_VELPOW_SOURCE_DATE} {} +"
    WORKING_DIRECTORY "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}" "${tree}.symbols")
endforeach()
