# The Debian package, made by CPack from the install rules above (./dev package): the same
# layout as `cmake --install --prefix /usr`, stripped, with the shared-library dependencies
# that dpkg-shlibdeps reads from the binaries. The version is the project's.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ampora <support@ampora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "background agent of the Ampora battery monitor")
# Lines of the long description: at most 80 characters each.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Watches the batteries of mice, keyboards, headsets and other devices through"
    "UPower, serves the device list to the Ampora application over the D-Bus session"
    "bus, posts a desktop notification when a device runs low, and keeps the"
    "application up to date. It starts with each graphical session (a systemd user"
    "unit) or on the first request to its bus name.")
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}_${PROJECT_VERSION}_${CMAKE_SYSTEM_PROCESSOR}")

# The unit and the D-Bus service file name the agent by its installed path: install with the
# package's own prefix and DESTDIR pointing into CPack's staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Installed component by component into one package, so that CPack writes its own manifest
# (install_manifest_Unspecified.txt) and build/install_manifest.txt keeps listing what
# `cmake --install` put in place.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the libraries: updates are .tar.xz archives unpacked with tar, and the agent reads
# UPower on the system bus and serves on the session bus.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xz-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "upower, dbus-user-session")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/postinst
    ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

# What Debian asks of every package besides its files: the copyright notice and a changelog,
# compressed without a timestamp. The date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP AMPORA_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/dist/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/debian/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz ${PROJECT_SOURCE_DIR}/dist/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
