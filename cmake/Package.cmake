# The Debian package: `cmake --build --preset release --target package`
# writes computed_<version>_<arch>.deb into the build folder. The package
# target is not part of the ordinary build.
#
# The script libraries are embedded into the binaries, so the package needs
# no resource folder: the binaries, the unit file, the sample configuration
# (a conffile) and the operator's guide.

include(GNUInstallDirs)

# The script host goes beside the service, which starts it from there.
install(TARGETS computed computed-script-host computed-expr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Absolute: Debian keeps configuration in /etc and units in /lib whatever
# the prefix.
install(FILES ${PROJECT_SOURCE_DIR}/configs/config.yaml DESTINATION /etc/computed)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/computed.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/docs/configuration.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME computed)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "compute node of the IoT platform")
set(CPACK_PACKAGE_DESCRIPTION
    "Evaluates users' computed tags (JSON-logic rules, exact-rational formulas, templates with embedded JavaScript) on the devices' real-time data from the platform's broker, publishes the results and supervises tags.")
set(CPACK_PACKAGE_CONTACT "computed maintainers <computed@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Without debug information the binaries are a fraction of the size and
# carry no path of the build machine.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages come from dpkg-shlibdeps, merged with these:
# adduser for the maintainer script, and the SQL backends, which are loaded
# by name at run time where shlibdeps cannot see them (SQLite is the one the
# sample configuration uses).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libsoci-sqlite3-4.0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libsoci-postgresql4.0, libsoci-mysql4.0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
