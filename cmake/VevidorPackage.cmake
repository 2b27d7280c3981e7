# Installation layout (`cmake --install`) and the Debian package (`cpack -G DEB`).
#
#   <prefix>/lib/vevidor/                 the gate, its modules and its start-up tools together:
#                                         it loads and runs them from its own folder, as in
#                                         build/bin (status/ holds the optional status modules)
#   <prefix>/lib/vevidor/tools/           routesim, gateclient, statussim
#   <prefix>/lib/systemd/system/          vevidor.service (hardened, LimitNOFILE raised; not
#                                         enabled)
#   <prefix>/share/vevidor/example/       Config/Config.ini, KestZadoVezivi.ini, BlackList.ini,
#                                         haproxy.cfg
#   <prefix>/lib/vevidor/console/         the operator console's page
#   <prefix>/sbin/vevidor                 a link to the gate (--help, --version, --check-config)
#   <prefix>/share/doc/vevidor/           README.md, DEPLOY.md, copyright, changelog.gz
#   <prefix>/share/man/man8/vevidor.8.gz  the man page, written by the gate (--man-page)
#
# Working directory and logs: /var/lib/vevidor and /var/log/vevidor for the prefix /usr (the
# package's), <prefix>/var/lib/vevidor and <prefix>/var/log/vevidor for any other prefix. The
# package's postinst creates the user "vevidor", both folders and the settings from the example.

set(VEVIDOR_VERSION ${PROJECT_VERSION})

# The man page vevidor(8), written by the gate itself from the rows its --help is made of.
set(VEVIDOR_MAN_PAGE ${CMAKE_BINARY_DIR}/man/vevidor.8.gz)
add_custom_command(OUTPUT ${VEVIDOR_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "\"$0\" --man-page | gzip -9n >\"$1\"" $<TARGET_FILE:vevidor> ${VEVIDOR_MAN_PAGE}
    DEPENDS vevidor
    COMMENT "Writing the man page vevidor(8)"
    VERBATIM)
add_custom_target(man_page ALL DEPENDS ${VEVIDOR_MAN_PAGE})

# The changelog of this native package, compressed as the policy wants it (no name, no time).
set(VEVIDOR_CHANGELOG ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${VEVIDOR_CHANGELOG}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
    COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${CMAKE_SOURCE_DIR}/deploy/debian/changelog
        ${VEVIDOR_CHANGELOG}
    DEPENDS ${CMAKE_SOURCE_DIR}/deploy/debian/changelog
    VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${VEVIDOR_CHANGELOG})

# The gate with the two tools it runs at start-up, beside it (stripped by `cmake --install
# --strip` and by cpack).
install(TARGETS vevidor DumpRunEnvironmentInfo ResourceCheck RUNTIME DESTINATION lib/vevidor)
# Every module the build put beside the gate, whichever subsystems built them (the optional
# status modules in status/); the console's page in console/, where the gate serves it from.
install(DIRECTORY ${VEVIDOR_BIN_DIR}/ DESTINATION lib/vevidor
    USE_SOURCE_PERMISSIONS FILES_MATCHING PATTERN "*.so")
install(DIRECTORY ${VEVIDOR_BIN_DIR}/console/ DESTINATION lib/vevidor/console
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS routesim gateclient statussim RUNTIME DESTINATION lib/vevidor/tools)
# The operator's way in: vevidor --help, --version, --check-config from the PATH.
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/sbin\")
execute_process(COMMAND ${CMAKE_COMMAND} -E create_symlink ../lib/vevidor/vevidor
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/sbin/vevidor\")
message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/sbin/vevidor\")")
install(FILES deploy/example/KestZadoVezivi.ini deploy/example/BlackList.ini deploy/haproxy.cfg
    DESTINATION share/vevidor/example)
install(FILES README.md docs/DEPLOY.md deploy/debian/copyright ${VEVIDOR_CHANGELOG}
    DESTINATION share/doc/vevidor)
install(FILES ${VEVIDOR_MAN_PAGE} DESTINATION share/man/man8)
# Log retention: systemd-tmpfiles removes log files older than 30 days.
install(FILES deploy/vevidor-tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME vevidor.conf)
# The unit and the example main settings name the install's own folders, known only at install
# time (cmake --install --prefix, or the package's /usr). Then the modules are stripped (the
# directory rule above does not strip) and the manifest is written from the installed files,
# so that the start-up file check finds exactly what was installed.
install(CODE "set(VEVIDOR_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
set(VEVIDOR_RESOURCE_CHECK \"$<TARGET_FILE:ResourceCheck>\")
set(VEVIDOR_STRIP \"${CMAKE_STRIP}\")")
install(SCRIPT cmake/VevidorInstallConfigured.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vevidor)
set(CPACK_PACKAGE_VERSION ${VEVIDOR_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gate server of an online role-playing game")
# CPack puts the summary first and indents these lines; an empty line separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vevidor accepts the game clients of an online role-playing game, relays their
packets to the route server over one link and serves an operator console over
HTTP with metrics and a health check.

The package installs the gate with its modules and start-up tools, a hardened
systemd unit (not enabled), example settings, the test tools routesim,
gateclient and statussim, and the man page vevidor(8).")
set(CPACK_PACKAGE_CONTACT "Vevidor Team <vevidor@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vevidor Team <vevidor@example.org>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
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
