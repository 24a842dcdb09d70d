# What an install holds beyond the library, the programs and their pages:
# the reference controller as a command, the integration guide and the
# examples; and, for a plain `cmake --install` into a system prefix, a
# library that programs can load at once.

# --- the reference controller: vel-pow-controller ---------------------------
# src/controller/ is the one source: controller.py, installed with the
# interpreter of the install (Debian's python3 for the packages, as policy
# asks of a packaged script; the first python3 on PATH otherwise), beside its
# rooms (velpow_controller/) in share/vel-pow/controller, and the command a
# relative link to it (the script finds its rooms beside the file it is).
set(velpow_controller_default_python "/usr/bin/env python3")
if(VELPOW_DEB)
  set(velpow_controller_default_python /usr/bin/python3)
endif()
set(VELPOW_CONTROLLER_PYTHON ${velpow_controller_default_python} CACHE STRING
  "The interpreter line (after #!) of the installed vel-pow-controller")
set(velpow_controller_source ${PROJECT_SOURCE_DIR}/src/controller/controller.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${velpow_controller_source})
file(READ ${velpow_controller_source} velpow_controller_text)
# The controller says its version without the library; it must be the project's.
if(NOT velpow_controller_text MATCHES "\nVERSION = \"${PROJECT_VERSION}\"\n")
  message(FATAL_ERROR "src/controller/controller.py: VERSION is not \"${PROJECT_VERSION}\", the project's version")
endif()
string(REGEX REPLACE "^#![^\n]*" "#!${VELPOW_CONTROLLER_PYTHON}" velpow_controller_text "${velpow_controller_text}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/controller/controller.py CONTENT "${velpow_controller_text}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(velpow_controller_dir ${CMAKE_INSTALL_DATADIR}/vel-pow/controller)
install(PROGRAMS ${PROJECT_BINARY_DIR}/controller/controller.py DESTINATION ${velpow_controller_dir}
  COMPONENT program)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/controller/velpow_controller DESTINATION ${velpow_controller_dir}
  COMPONENT program FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
file(RELATIVE_PATH velpow_controller_link ${CMAKE_INSTALL_FULL_BINDIR}
  ${CMAKE_INSTALL_FULL_DATADIR}/vel-pow/controller/controller.py)
install(CODE "
  set(velpow_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vel-pow-controller\")
  message(STATUS \"Installing: \${velpow_link} -> ${velpow_controller_link}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(REMOVE \"\${velpow_link}\")
  file(CREATE_LINK \"${velpow_controller_link}\" \"\${velpow_link}\" SYMBOLIC)" COMPONENT program)

# --- documents and examples, in share/doc/<package> -------------------------
# The guide goes with the programs it is about, compressed as Debian's
# documents are (gzip -9n: the bytes do not depend on the time of the build).
set(velpow_guide_gz ${PROJECT_BINARY_DIR}/docs/integration.md.gz)
add_custom_command(OUTPUT ${velpow_guide_gz}
  COMMAND sh -c "mkdir -p '${PROJECT_BINARY_DIR}/docs' && gzip -9n -c '${PROJECT_SOURCE_DIR}/docs/integration.md' > '${velpow_guide_gz}'"
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/integration.md
  VERBATIM)
add_custom_target(velpow_guide ALL DEPENDS ${velpow_guide_gz})
set(velpow_doc ${CMAKE_INSTALL_DATADIR}/doc)
install(FILES ${velpow_guide_gz} DESTINATION ${velpow_doc}/vel-pow COMPONENT program)
# The multi-machine recipes, run with vel-pow-controller on each machine.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/cluster/parallel-ssh.sh
  DESTINATION ${velpow_doc}/vel-pow/examples COMPONENT program)
install(FILES
  ${PROJECT_SOURCE_DIR}/examples/cluster/slurm-array.sbatch
  ${PROJECT_SOURCE_DIR}/examples/cluster/kubernetes-job.yaml
  ${PROJECT_SOURCE_DIR}/examples/cluster/Containerfile
  ${PROJECT_SOURCE_DIR}/examples/cluster/velpow-alerts.yml
  DESTINATION ${velpow_doc}/vel-pow/examples COMPONENT program)
# The C example and its CMake project go with the development files.
install(FILES ${PROJECT_SOURCE_DIR}/examples/hash_header.c ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
  DESTINATION ${velpow_doc}/libvelpow-dev/examples COMPONENT development)

# --- the loader's cache ----------------------------------------------------
# A library put into a folder the loader searches (/usr/local/lib on Debian)
# is found only once ldconfig has rebuilt its cache. A plain install does
# that when it may write the cache, and otherwise says what to run; a
# packaged or DESTDIR install leaves it to the package's trigger.
find_program(VELPOW_LDCONFIG NAMES ldconfig PATHS /sbin /usr/sbin)
if(VELPOW_LDCONFIG)
  install(CODE "set(VELPOW_LDCONFIG \"${VELPOW_LDCONFIG}\")
    set(VELPOW_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/VelpowLdconfig.cmake\")" COMPONENT library)
endif()
