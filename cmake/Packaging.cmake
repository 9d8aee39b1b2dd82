# Installation layout and the Debian package (cpack -G DEB, see scripts/build-deb).
#
# The package holds the two programs and dbcheck, the systemd unit, its default file, the manual
# pages, the deployment notes, and the maintainer scripts that make the service's user and
# folders.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Installation prefix" FORCE)
endif()
include(GNUInstallDirs)
# Installing (and packaging) takes the tree as built: building is the build's own step.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(deploy ${PROJECT_SOURCE_DIR}/deploy)

# Manual pages, compressed as Debian wants them.
set(man_pages kelvane-server kelvane-query dbcheck)
set(man_outputs)
foreach(page ${man_pages})
  set(out ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9n -c ${deploy}/man/${page}.1 > ${out}
    DEPENDS ${deploy}/man/${page}.1 VERBATIM)
  list(APPEND man_outputs ${out})
endforeach()
# The package's change log (a native package: changelog.gz), compressed the same way.
set(changelog_output ${PROJECT_BINARY_DIR}/man/changelog.gz)
add_custom_command(OUTPUT ${changelog_output}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND gzip -9n -c ${deploy}/debian/changelog > ${changelog_output}
  DEPENDS ${deploy}/debian/changelog VERBATIM)
add_custom_target(kelvane-manpages ALL DEPENDS ${man_outputs} ${changelog_output})

install(TARGETS kelvane-server kelvane-query dbcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${deploy}/kelvane-server.service ${deploy}/kelvane-smbstatus.socket
              ${deploy}/kelvane-smbstatus@.service DESTINATION lib/systemd/system)
install(FILES ${deploy}/kelvane-server.default DESTINATION /etc/default RENAME kelvane-server)
install(FILES ${deploy}/debian/copyright ${PROJECT_SOURCE_DIR}/docs/DEPLOY.md ${changelog_output}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvane-server)

set(KELVANE_PACKAGE_MAINTAINER "Kelvane POS <pos@kelvane.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME kelvane-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kelvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Back-office server of the Kelvane POS terminals")
set(CPACK_PACKAGE_DESCRIPTION "Serves the POS terminals of a shop over TCP (request port 7525, \
broadcast port 7524) and works on the shop's shared DBF/DBT/NTX data folder beside them. \
Includes kelvane-query, a command-line terminal, dbcheck, and a systemd unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies from the binaries; adduser for postinst; Samba is what the terminals use.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "samba")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${deploy}/debian/postinst ${deploy}/debian/prerm ${deploy}/debian/postrm
    ${deploy}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The programs go in without their debug symbols (the build tree keeps them).
set(CPACK_STRIP_FILES ON)
include(CPack)
