# Install directories (GNUInstallDirs), with Debian's multiarch library
# directory.
#
# Debian keeps shared libraries and pkg-config files in /usr/lib/<triplet>/
# (multiarch), which is what GNUInstallDirs picks for the prefix /usr. The
# Debian packages always install to /usr, whatever CMAKE_INSTALL_PREFIX this
# build tree was configured with (CPack installs with its own prefix), so the
# multiarch directory is the default whenever the compiler names a triplet
# (gcc -print-multiarch, which CMake reads into CMAKE_LIBRARY_ARCHITECTURE).
# It is right for other prefixes on Debian as well: /usr/local/lib/<triplet>
# is in the loader's and in pkg-config's search paths. An explicit
# -DCMAKE_INSTALL_LIBDIR=... is kept.
#
# This has to come before any module includes GNUInstallDirs.
if(NOT CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_C_COMPILER_ID STREQUAL "GNU")
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
        OUTPUT_VARIABLE _inkora_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_inkora_multiarch)
        set(CMAKE_LIBRARY_ARCHITECTURE "${_inkora_multiarch}")
    endif()
endif()
if(CMAKE_LIBRARY_ARCHITECTURE)
    set(_inkora_multiarch_libdir "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
    # A value this file set before, or GNUInstallDirs' plain "lib" in a tree
    # configured before this file existed, is a default, not a choice.
    if(NOT DEFINED CMAKE_INSTALL_LIBDIR
       OR CMAKE_INSTALL_LIBDIR STREQUAL "${_INKORA_DEFAULT_LIBDIR}"
       OR (NOT DEFINED _INKORA_DEFAULT_LIBDIR AND CMAKE_INSTALL_LIBDIR STREQUAL "lib"))
        set(CMAKE_INSTALL_LIBDIR "${_inkora_multiarch_libdir}" CACHE PATH
            "Object code libraries (${_inkora_multiarch_libdir}, Debian's multiarch directory)" FORCE)
    endif()
    set(_INKORA_DEFAULT_LIBDIR "${_inkora_multiarch_libdir}" CACHE INTERNAL "The multiarch library directory")
endif()
include(GNUInstallDirs)
