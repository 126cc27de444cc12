# The Debian package (scripts/package): what the install rules put under
# /usr, /lib/systemd/system, /etc/logrotate.d and /var/lib, with the
# maintainer scripts that make the gabbleton user. Depends comes from
# dpkg-shlibdeps. The package's binary is built without the window
# (GABBLETON_WINDOW=OFF), so a server needs none of Qt's libraries.

# Installing needs the server binary alone, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Debian wants the changelog and the manual page compressed without a timestamp.
configure_file(${CMAKE_CURRENT_LIST_DIR}/gabbleton.1.in ${CMAKE_BINARY_DIR}/gabbleton.1 @ONLY)
execute_process(
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/gabbleton.1
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/gabbleton.1.gz
  COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog)
# The version is written in project() alone; the changelog's newest entry
# must name it, which cpack checks (package_check.cmake).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog changelog_head LIMIT_COUNT 1)
string(REGEX REPLACE "^gabbleton \\(([^)]*)\\).*$" "\\1" CPACK_GABBLETON_CHANGELOG_VERSION "${changelog_head}")
set(CPACK_GABBLETON_WINDOW ${GABBLETON_WINDOW})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_check.cmake)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/gabbleton.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gabbleton)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
    "Gabbleton maintainers <maintainers@users.noreply.c-seed-018b469c.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small web chat-forum server")
set(CPACK_PACKAGE_DESCRIPTION
    "Gabbleton serves chat forums to web browsers over HTTP/1.0. One process
keeps forums, messages and participants in memory and dresses its pages with
the operator's HTML templates; conversation mode delivers new messages as
they are written, with or without JavaScript.

This package runs the server headless under systemd as the gabbleton user in
/var/lib/gabbleton, controlled with gabbleton ctl. It is built without the
Qt operator window, so it needs no graphical libraries. It includes the
modern theme for phones and desktops, a maintenance page for nginx and a
logrotate file for the activity logs.")
# The logrotate file is the operator's to change: dpkg keeps their version.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm
    ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
