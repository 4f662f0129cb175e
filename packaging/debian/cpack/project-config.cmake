# Read by cpack before each generator runs (CPACK_PROJECT_CONFIG_FILE).
#
# Every Debian package has a description of its own whose first line is its
# synopsis (CPACK_DEBIAN_<COMPONENT>_DESCRIPTION). CPack's DEB generator puts
# the project-wide summary in front of such a description when one is set, so
# that all packages would share the summary as synopsis and show their own
# synopsis as an indented (verbatim) first line. The DEB generator does not
# get the summary.
if(CPACK_GENERATOR STREQUAL "DEB")
    unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
