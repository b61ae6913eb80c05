# Debian packages, made from the build tree by `cpack -G DEB` (run in the build folder):
#
#   tidal      the programs and their manual pages, the broker's systemd unit with its
#              settings in /etc/default/tidal-server and its own user, "tidal"
#   tidal-dev  the static libraries, headers, CMake package and pkg-config files
#
# Run-time dependencies: libzmq5, which the programs load by name at start-up and so no
# tool can see, is declared here; the shared libraries the programs link are found by
# dpkg-shlibdeps.

# The service's files have fixed places on the system, whatever the prefix: they are left
# out of a plain `cmake --install` (EXCLUDE_FROM_ALL) and go only into the package.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/tidal-server.service"
        DESTINATION /lib/systemd/system COMPONENT Service EXCLUDE_FROM_ALL)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/tidal-server.default"
        DESTINATION /etc/default RENAME tidal-server COMPONENT Service EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME "tidal")
set(CPACK_PACKAGE_VENDOR "Tidal")
set(CPACK_PACKAGE_CONTACT "Tidal maintainers <maintainers@tidal.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_COMPONENTS_ALL Runtime Service Development)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENT_RUNTIME_GROUP server)
set(CPACK_COMPONENT_SERVICE_GROUP server)
set(CPACK_COMPONENT_DEVELOPMENT_GROUP dev)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME "tidal")
# Descriptions: the first line is the package's summary.
set(CPACK_DEBIAN_SERVER_DESCRIPTION "ZeroMQ broker for log traffic
tidal-server brokers between workers and clients over ZeroMQ, as a systemd service
(tidal-server.service) running as its own user; txtool converts JSON and BSON documents
and log records, sends and shows log records, and keeps them in SQLite or PostgreSQL. The
ZeroMQ library, and PostgreSQL's client library for a PostgreSQL store, are loaded at run
time.")
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "libzmq5, adduser")
# txtool loads libpq only for a postgresql:// target, so it is not a dependency.
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "libpq5")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/conffiles;${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/prerm;${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "tidal-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Tidal broker and foundation libraries: development files
Static libraries libtidal-<name>.a, headers under include/tidal, find_package(tidal)
with targets tidal::<name>, and pkg-config files tidal-<name>.pc.")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "libzmq5")

include(CPack)
