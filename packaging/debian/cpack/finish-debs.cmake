# CPack post-build script (CPACK_POST_BUILD_SCRIPTS): what CPack's DEB
# generator cannot say, added to the packages it built, with dpkg-deb.
#
# - Multi-Arch: same for the library and its development package, which
#   keep their architecture-dependent files in the multiarch directory and
#   whose shared files (headers, documentation) are the same on every
#   architecture. CPack has no variable for the field.
# - The library package without the postinst and postrm that CPack writes
#   for every package with a shared library under /usr/lib: they only call
#   ldconfig, which the package's trigger (activate-noawait ldconfig) already
#   has dpkg run once at the end.
#
# The data part and md5sums stay as CPack made them; only the control part
# changes, and the package is rebuilt with root as owner of every file.
set(_multiarch_same libinkora-nibline2 libinkora-nibline-dev)
set(_no_ldconfig_scripts libinkora-nibline2)

find_program(_dpkg_deb dpkg-deb REQUIRED)

# A maintainer script CPack generated for ldconfig: nothing but the call and
# its frame. Anything else in it stops the build (it would be lost).
function(_inkora_only_ldconfig script)
    file(STRINGS "${script}" _lines)
    foreach(_line IN LISTS _lines)
        string(STRIP "${_line}" _line)
        if(_line STREQUAL "" OR _line STREQUAL "#!/bin/sh" OR _line STREQUAL "set -e"
           OR _line MATCHES "^if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then$"
           OR _line STREQUAL "ldconfig" OR _line STREQUAL "fi")
            continue()
        endif()
        message(FATAL_ERROR "finish-debs.cmake: ${script} does more than call ldconfig: ${_line}")
    endforeach()
endfunction()

foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(_name "${_deb}" NAME)
    string(REGEX REPLACE "_.*" "" _package "${_name}")
    set(_change OFF)
    if(_package IN_LIST _multiarch_same OR _package IN_LIST _no_ldconfig_scripts)
        set(_change ON)
    endif()
    if(NOT _change)
        continue()
    endif()
    set(_tree "${_deb}.tree")
    file(REMOVE_RECURSE "${_tree}")
    execute_process(COMMAND "${_dpkg_deb}" --raw-extract "${_deb}" "${_tree}" RESULT_VARIABLE _result)
    if(NOT _result EQUAL 0)
        message(FATAL_ERROR "finish-debs.cmake: dpkg-deb --raw-extract ${_deb} failed")
    endif()
    if(_package IN_LIST _multiarch_same)
        file(READ "${_tree}/DEBIAN/control" _control)
        if(NOT _control MATCHES "\nMulti-Arch:")
            string(STRIP "${_control}" _control)
            file(WRITE "${_tree}/DEBIAN/control" "${_control}\nMulti-Arch: same\n")
        endif()
    endif()
    if(_package IN_LIST _no_ldconfig_scripts)
        if(NOT EXISTS "${_tree}/DEBIAN/triggers")
            message(FATAL_ERROR "finish-debs.cmake: ${_package} has no ldconfig trigger")
        endif()
        foreach(_script postinst postrm)
            if(EXISTS "${_tree}/DEBIAN/${_script}")
                _inkora_only_ldconfig("${_tree}/DEBIAN/${_script}")
                file(REMOVE "${_tree}/DEBIAN/${_script}")
            endif()
        endforeach()
    endif()
    execute_process(COMMAND "${_dpkg_deb}" --root-owner-group -Zgzip --build "${_tree}" "${_deb}"
        RESULT_VARIABLE _result OUTPUT_QUIET)
    if(NOT _result EQUAL 0)
        message(FATAL_ERROR "finish-debs.cmake: dpkg-deb --build ${_deb} failed")
    endif()
    file(REMOVE_RECURSE "${_tree}")
endforeach()
