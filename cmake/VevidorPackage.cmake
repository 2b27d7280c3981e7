# Installation layout (`cmake --install`) and the Debian package (`cpack -G DEB`).
#
#   <prefix>/lib/vevidor/                 the gate, its modules and its start-up tools together:
#                                         it loads and runs them from its own folder, as in
#                                         build/bin (status/ holds the optional status modules)
#   <prefix>/lib/vevidor/tools/           routesim, gateclient, statussim
#   <prefix>/lib/systemd/system/          vevidor.service (LimitNOFILE raised; not enabled)
#   <prefix>/share/vevidor/example/       Config/Config.ini, KestZadoVezivi.ini, BlackList.ini,
#                                         haproxy.cfg
#   <prefix>/share/doc/vevidor/           README.md, DEPLOY.md
#
# Working directory and logs: /var/lib/vevidor and /var/log/vevidor for the prefix /usr (the
# package's), <prefix>/var/lib/vevidor and <prefix>/var/log/vevidor for any other prefix. The
# package's postinst creates the user "vevidor", both folders and the settings from the example.

set(VEVIDOR_VERSION "1.0.0")

# The gate with the two tools it runs at start-up and the manifest they check, beside it.
install(TARGETS vevidor DumpRunEnvironmentInfo ResourceCheck RUNTIME DESTINATION lib/vevidor)
install(FILES ${VEVIDOR_BIN_DIR}/ResourceManifest.txt DESTINATION lib/vevidor)
# Every module the build put beside the gate, whichever subsystems built them.
install(DIRECTORY ${VEVIDOR_BIN_DIR}/ DESTINATION lib/vevidor
    USE_SOURCE_PERMISSIONS FILES_MATCHING PATTERN "*.so")
install(TARGETS routesim gateclient statussim RUNTIME DESTINATION lib/vevidor/tools)
install(FILES deploy/example/KestZadoVezivi.ini deploy/example/BlackList.ini deploy/haproxy.cfg
    DESTINATION share/vevidor/example)
install(FILES README.md docs/DEPLOY.md DESTINATION share/doc/vevidor)
# The unit and the example main settings name the install's own folders, known only at install
# time (cmake --install --prefix, or the package's /usr).
install(CODE "set(VEVIDOR_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")")
install(SCRIPT cmake/VevidorInstallConfigured.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vevidor)
set(CPACK_PACKAGE_VERSION ${VEVIDOR_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "vevidor: the gate server of an online role-playing game")
set(CPACK_PACKAGE_CONTACT "vevidor operators <root@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/deploy/debian/postinst;${CMAKE_SOURCE_DIR}/deploy/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
