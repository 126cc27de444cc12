# Run by cpack before it packs: refuses a package whose binary would need
# Qt, or whose changelog does not name the version the binary reports.
if(CPACK_GABBLETON_WINDOW)
  message(FATAL_ERROR "this build has the operator window (GABBLETON_WINDOW=ON), so its binary "
    "needs Qt's graphical libraries; the package is made from a build configured with "
    "-DGABBLETON_WINDOW=OFF, as scripts/package does")
endif()
if(NOT CPACK_GABBLETON_CHANGELOG_VERSION STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "contrib/debian/changelog's newest entry is "
    "'${CPACK_GABBLETON_CHANGELOG_VERSION}', but project(VERSION) is ${CPACK_PACKAGE_VERSION}: "
    "add an entry for ${CPACK_PACKAGE_VERSION}")
endif()
