# CPack pre-build script (CPACK_PRE_BUILD_SCRIPTS): after CPack installed and
# stripped the files into its staging directory, and before it packs them,
# every ELF file loses the .comment and .note sections that Debian's dh_strip
# takes out too (compiler identification strings, no code). The build ID note
# (.note.gnu.build-id) stays.
if(NOT CPACK_INKORA_STRIP)
    message(FATAL_ERROR "strip-notes.cmake: no strip program (CPACK_INKORA_STRIP)")
endif()
file(GLOB_RECURSE _files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(_file IN LISTS _files)
    if(IS_SYMLINK "${_file}")
        continue()
    endif()
    file(READ "${_file}" _magic LIMIT 4 HEX)
    if(NOT _magic STREQUAL "7f454c46")
        continue()
    endif()
    execute_process(COMMAND "${CPACK_INKORA_STRIP}" --remove-section=.comment --remove-section=.note "${_file}"
        RESULT_VARIABLE _result ERROR_VARIABLE _error)
    if(NOT _result EQUAL 0)
        message(FATAL_ERROR "strip-notes.cmake: ${_file}: ${_error}")
    endif()
endforeach()
