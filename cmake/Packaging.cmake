# The hub's installation layout (`cmake --install`) and the Debian package built from the same
# rules (`cpack -G DEB` in the build directory; amd64 natively, armhf with the cross toolchain).
#
#   <prefix>/bin/vizuzado                       the service (prefix /usr unless given)
#   <prefix>/bin/vizuzadoctl                    the command-line client for the hub's shell
#   /usr/libexec/vizuzado/vizuzado-shell        the private daemon's login wrapper (ForceCommand)
#   /etc/kelvane/vizuzado/config.json           defaults file (-c directory), 0600
#   /etc/kelvane/vizuzado/sshd_config           the private daemon's configuration
#   /var/lib/kelvane/vizuzado/                  working directory: data file, keys, authorized_keys
#   /var/log/vizuzado/                          the audit log of support sessions (audit.log)
#   /lib/systemd/system/vizuzado.service        the unit
#   <prefix>/share/doc/vizuzado/examples/       hardening drop-in, broker configuration and ACL
#
# The /etc and /var paths are fixed in the service and so are absolute here; DESTDIR still
# relocates them for a staged install.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(VZ_CONFIG_DIR "/etc/kelvane/vizuzado")
set(VZ_STATE_DIR "/var/lib/kelvane/vizuzado")
set(VZ_AUDIT_DIR "/var/log/vizuzado")
set(VZ_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd unit is installed")
set(VZ_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")

set(vz_deploy "${PROJECT_SOURCE_DIR}/deploy")
configure_file(${vz_deploy}/systemd/vizuzado.service.in
  ${PROJECT_BINARY_DIR}/deploy/vizuzado.service @ONLY)

set(vz_file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The login wrapper's path is fixed in the shipped sshd_config (ForceCommand).
install(TARGETS vizuzado-shell RUNTIME DESTINATION /usr/libexec/vizuzado)
# The defaults file may hold the broker password: root only.
install(FILES ${vz_deploy}/config/config.json
  DESTINATION ${VZ_CONFIG_DIR} PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${vz_deploy}/sshd/sshd_config
  DESTINATION ${VZ_CONFIG_DIR} PERMISSIONS ${vz_file_mode})
install(FILES ${PROJECT_BINARY_DIR}/deploy/vizuzado.service
  DESTINATION ${VZ_SYSTEMD_UNIT_DIR} PERMISSIONS ${vz_file_mode})
# The service creates no directories but the audit log's when it is missing. The state directory
# holds private keys, the audit log who was given root on the hub: root only.
install(DIRECTORY DESTINATION ${VZ_STATE_DIR}
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(DIRECTORY DESTINATION ${VZ_AUDIT_DIR}
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} PERMISSIONS ${vz_file_mode})
# Examples an installer adapts: the unit's hardening drop-in, and the broker's configuration
# with the access list that admits only named hub services to the service's topics.
install(FILES ${vz_deploy}/systemd/hardening.conf ${vz_deploy}/mosquitto/mosquitto.conf
  ${vz_deploy}/mosquitto/acl
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples PERMISSIONS ${vz_file_mode})

# Debian package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vizuzado")
set(CPACK_PACKAGE_VENDOR "Kelvane")
set(CPACK_PACKAGE_CONTACT "Kelvane hub software <hub-software@kelvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "on-demand remote SSH support access for the hub")
set(CPACK_PACKAGE_DESCRIPTION
  "Opens time-limited reverse SSH tunnels to a jump host for remote support sessions\n requested by the cloud tunnel service or over the hub's MQTT broker, with a private\n sshd on 127.0.0.1:3003.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The shared libraries come from dpkg-shlibdeps (for armhf it is run for that architecture,
# see scripts/build-armhf); the OpenSSH programs are run, not linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssh-server, openssh-client")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${vz_deploy}/debian/conffiles ${vz_deploy}/debian/postinst
  ${vz_deploy}/debian/prerm ${vz_deploy}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE AND CMAKE_CROSSCOMPILING)
  message(WARNING "cross build without CPACK_DEBIAN_PACKAGE_ARCHITECTURE: the package will be mislabelled")
endif()
include(CPack)

# The package's contents and its unit file, checked on the package itself.
if(VZ_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME package.deb
    COMMAND ${vz_deploy}/check-package --build-dir ${PROJECT_BINARY_DIR})
  set_tests_properties(package.deb PROPERTIES LABELS package TIMEOUT 600 RUN_SERIAL ON)
endif()
