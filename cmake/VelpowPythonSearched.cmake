# Runs at install time (install(CODE) of the python component): says whether
# the interpreter the module was installed for searches the folder it went to.
#   VELPOW_PYTHON3     the interpreter
#   VELPOW_MODULE_DIR  the module's folder, relative to the prefix or absolute
if(NOT "$ENV{DESTDIR}" STREQUAL "" OR CPACK_TOPLEVEL_DIRECTORY)
  return()
endif()
set(folder "${VELPOW_MODULE_DIR}")
if(NOT IS_ABSOLUTE "${folder}")
  set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
endif()
execute_process(COMMAND "${VELPOW_PYTHON3}" -c
  "import os, sys; sys.exit(os.path.realpath(sys.argv[1]) not in [os.path.realpath(p) for p in sys.path])"
  "${folder}" RESULT_VARIABLE status)
if(status EQUAL 0)
  message(STATUS "velpow: ${VELPOW_PYTHON3} finds the velpow module in ${folder}")
else()
  message(STATUS "velpow: ${VELPOW_PYTHON3} does not search ${folder}: import velpow with "
    "PYTHONPATH=${folder}, or install it with pip (pip install ./python)")
endif()
