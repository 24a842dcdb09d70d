# Debian's hardening flags, in every build rather than only when the
# environment happens to carry them (dpkg-buildflags with hardening=+all):
# fortified libc calls, stack protector, PIE, read-only relocations bound at
# load time. tests/packaging/hardening.sh reads them back from the ELF files.
option(VELPOW_HARDEN "Build with the hardening flags (fortify, stack protector, PIE, full RELRO)" ON)

if(VELPOW_HARDEN)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # Fortified calls need the optimiser (glibc warns without it), and ASan
  # (here or in the fuzz build) brings its own checked versions of the same
  # calls: both go without it.
  if(NOT VELPOW_SANITIZE AND NOT VELPOW_FUZZ)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  # Executables are linked -pie (the objects are already position
  # independent, for the shared library).
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
endif()
