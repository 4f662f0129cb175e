# FreeRDP 2 and WinPR, for the FreeRDP add-in inkrpipe (src/rdp-pipe-client):
# their development files are looked up with pkg-config (Debian:
# freerdp2-dev, libwinpr2-dev). Without them the add-in, its tests and its
# package are left out, with a message.
#
#   INKORA_FREERDP_FOUND         the headers are there; the add-in is built
#   INKORA_FREERDP_INCLUDE_DIRS  their include directories
#   INKORA_FREERDP_ADDIN_DIR     where FreeRDP loads add-ins from, and where
#                                the add-in is installed: FreeRDP's own
#                                library directory + /freerdp2, that is
#                                /usr/lib/<triplet>/freerdp2 on Debian
#   INKORA_INSTALL_FREERDP_ADDIN install the add-in (component rdp)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
    pkg_check_modules(INKORA_FREERDP QUIET freerdp2 winpr2)
endif()
if(INKORA_FREERDP_FOUND)
    pkg_get_variable(_inkora_freerdp_libdir freerdp2 libdir)
endif()
if(NOT _inkora_freerdp_libdir)
    set(_inkora_freerdp_libdir "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
set(INKORA_FREERDP_ADDIN_DIR "${_inkora_freerdp_libdir}/freerdp2" CACHE PATH
    "Directory FreeRDP 2 loads client add-ins from (lib<name>-client.so)")
option(INKORA_INSTALL_FREERDP_ADDIN "Install the FreeRDP add-in inkrpipe into INKORA_FREERDP_ADDIN_DIR" ON)
if(INKORA_FREERDP_FOUND)
    message(STATUS "FreeRDP ${INKORA_FREERDP_freerdp2_VERSION}: the add-in inkrpipe is built "
                   "(installed into ${INKORA_FREERDP_ADDIN_DIR})")
else()
    message(STATUS "FreeRDP add-in inkrpipe not built: pkg-config finds no freerdp2 and winpr2 "
                   "(Debian: freerdp2-dev libwinpr2-dev)")
endif()
