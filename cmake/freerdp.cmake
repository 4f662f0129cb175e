# FreeRDP and WinPR, for the FreeRDP add-in inkrpipe (src/rdp-pipe-client):
# their development files are looked up with pkg-config, FreeRDP 3 first
# (Debian 13: freerdp3-dev, libwinpr3-dev), then FreeRDP 2 (Debian 12:
# freerdp2-dev, libwinpr2-dev). The add-in is built against the one found
# and loaded by that FreeRDP's clients only. Without either, the add-in, its
# tests and its package are left out, with a message.
#
#   INKORA_FREERDP_FOUND          the headers are there; the add-in is built
#   INKORA_FREERDP_MAJOR          3 or 2: the FreeRDP it is built for
#   INKORA_FREERDP_VERSION        that FreeRDP's version
#   INKORA_FREERDP_INCLUDE_DIRS   their include directories
#   INKORA_FREERDP_ADDIN_DIR      where FreeRDP loads add-ins from, and where
#                                 the add-in is installed: FreeRDP's plugindir
#                                 when its pkg-config file names one, else its
#                                 library directory + /freerdp<major>; on
#                                 Debian /usr/lib/<triplet>/freerdp3 or
#                                 /usr/lib/<triplet>/freerdp2
#   INKORA_FREERDP_CLIENT_PACKAGE the Debian package of FreeRDP's client
#                                 library, which loads the add-in (the add-in
#                                 package depends on it)
#   INKORA_INSTALL_FREERDP_ADDIN  install the add-in (component rdp)
find_package(PkgConfig QUIET)
set(INKORA_FREERDP_FOUND FALSE)
if(PkgConfig_FOUND)
    foreach(_inkora_major 3 2)
        pkg_check_modules(INKORA_FREERDP QUIET freerdp${_inkora_major} winpr${_inkora_major})
        if(INKORA_FREERDP_FOUND)
            set(INKORA_FREERDP_MAJOR ${_inkora_major})
            set(INKORA_FREERDP_VERSION ${INKORA_FREERDP_freerdp${_inkora_major}_VERSION})
            break()
        endif()
    endforeach()
endif()

set(_inkora_freerdp_addin_dir "")
if(INKORA_FREERDP_FOUND)
    # freerdp3.pc is relocatable (prefix=${pcfiledir}/../../..): its paths
    # come with "..", made plain here.
    pkg_get_variable(_inkora_freerdp_plugindir freerdp${INKORA_FREERDP_MAJOR} plugindir)
    pkg_get_variable(_inkora_freerdp_libdir freerdp${INKORA_FREERDP_MAJOR} libdir)
    if(_inkora_freerdp_plugindir)
        set(_inkora_freerdp_addin_dir "${_inkora_freerdp_plugindir}")
    elseif(_inkora_freerdp_libdir)
        set(_inkora_freerdp_addin_dir "${_inkora_freerdp_libdir}/freerdp${INKORA_FREERDP_MAJOR}")
    endif()
else()
    set(INKORA_FREERDP_MAJOR 2)
endif()
if(NOT _inkora_freerdp_addin_dir)
    set(_inkora_freerdp_addin_dir "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/freerdp${INKORA_FREERDP_MAJOR}")
endif()
cmake_path(NORMAL_PATH _inkora_freerdp_addin_dir)
string(REGEX REPLACE "(.)/$" "\\1" _inkora_freerdp_addin_dir "${_inkora_freerdp_addin_dir}")
# A directory given by hand wins; the one found is refreshed when FreeRDP
# changes (a FreeRDP 2 build tree reconfigured with FreeRDP 3 installed).
if(NOT DEFINED INKORA_FREERDP_ADDIN_DIR OR INKORA_FREERDP_ADDIN_DIR STREQUAL "${_INKORA_FREERDP_ADDIN_DIR_FOUND}")
    set(INKORA_FREERDP_ADDIN_DIR "${_inkora_freerdp_addin_dir}" CACHE PATH
        "Directory FreeRDP loads client add-ins from (lib<name>-client.so)" FORCE)
endif()
set(_INKORA_FREERDP_ADDIN_DIR_FOUND "${_inkora_freerdp_addin_dir}" CACHE INTERNAL "")
# For scripts outside CMake (bench/bench-rdp.sh): the FreeRDP the add-in of
# this build tree is built for, empty without one.
if(INKORA_FREERDP_FOUND)
    set(INKORA_FREERDP_BUILT_FOR "${INKORA_FREERDP_MAJOR}" CACHE INTERNAL "")
else()
    set(INKORA_FREERDP_BUILT_FOR "" CACHE INTERNAL "")
endif()

# The client library that loads add-ins (libfreerdp-client<major>.so.<major>):
# its Debian package, asked of dpkg, else by Debian's naming of it.
set(INKORA_FREERDP_CLIENT_PACKAGE "libfreerdp-client${INKORA_FREERDP_MAJOR}-${INKORA_FREERDP_MAJOR}")
if(INKORA_FREERDP_FOUND AND _inkora_freerdp_libdir)
    find_program(INKORA_DPKG_QUERY dpkg-query)
    set(_inkora_client_lib "${_inkora_freerdp_libdir}/libfreerdp-client${INKORA_FREERDP_MAJOR}.so.${INKORA_FREERDP_MAJOR}")
    cmake_path(NORMAL_PATH _inkora_client_lib)
    if(INKORA_DPKG_QUERY AND EXISTS "${_inkora_client_lib}")
        file(REAL_PATH "${_inkora_client_lib}" _inkora_client_lib)
        execute_process(COMMAND ${INKORA_DPKG_QUERY} -S "${_inkora_client_lib}"
                        OUTPUT_VARIABLE _inkora_owner ERROR_QUIET RESULT_VARIABLE _inkora_status)
        if(_inkora_status EQUAL 0 AND _inkora_owner MATCHES "^([a-z0-9][a-z0-9.+-]*)(:[a-z0-9]+)?: ")
            set(INKORA_FREERDP_CLIENT_PACKAGE "${CMAKE_MATCH_1}")
        endif()
    endif()
endif()

option(INKORA_INSTALL_FREERDP_ADDIN "Install the FreeRDP add-in inkrpipe into INKORA_FREERDP_ADDIN_DIR" ON)
if(INKORA_FREERDP_FOUND)
    message(STATUS "FreeRDP ${INKORA_FREERDP_VERSION}: the add-in inkrpipe is built "
                   "(installed into ${INKORA_FREERDP_ADDIN_DIR}, loaded by ${INKORA_FREERDP_CLIENT_PACKAGE})")
else()
    message(STATUS "FreeRDP add-in inkrpipe not built: pkg-config finds neither freerdp3 and winpr3 "
                   "(Debian 13: freerdp3-dev libwinpr3-dev) nor freerdp2 and winpr2 (Debian 12: freerdp2-dev libwinpr2-dev)")
endif()
