# Installing and packaging: `cmake --install` lays the program out as the build tree runs it,
# <prefix>/lib/telvane/telvane with its Resources folder beside it (the program finds Resources
# beside its own resolved path, so <prefix>/bin/telvane may be a link), plus a systemd unit.
# `cpack -G DEB` in the build folder turns the same layout (prefix /usr) into telvane_<version>_<arch>.deb.

set(TELVANE_PROGRAM_DIR lib/telvane)
# Installing (and so cpack) takes what is built and builds nothing: without this, cpack would first
# build every target, the tests included. `make package` builds the program before it packs it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(TELVANE_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Where the systemd unit is installed, below the prefix")

install(TARGETS telvane RUNTIME DESTINATION ${TELVANE_PROGRAM_DIR})
# The build's own Resources: the adb link stays a link to Debian's adb (the package depends on it),
# cacert.pem stays the copy the program ships. The VNC server app is not ours to ship.
install(DIRECTORY ${TELVANE_RESOURCES}/adb ${TELVANE_RESOURCES}/frontend
        DESTINATION ${TELVANE_PROGRAM_DIR}/Resources)
install(FILES ${TELVANE_RESOURCES}/build_version.txt ${TELVANE_RESOURCES}/cacert.pem
        DESTINATION ${TELVANE_PROGRAM_DIR}/Resources)
# The unit names the program by its full path, known only at install time (cpack installs with
# the prefix /usr into a staging folder given as DESTDIR).
install(CODE "
  set(TELVANE_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${TELVANE_PROGRAM_DIR}/telvane\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TELVANE_SYSTEMD_UNIT_DIR}/telvane.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/telvane.service.in\" \"\${unit}\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/telvane\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../${TELVANE_PROGRAM_DIR}/telvane \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/telvane\" SYMBOLIC)
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Automates the Android phones attached to this host over adb")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(TELVANE_PACKAGE_MAINTAINER "Telvane developers <dev@telvane.dev>" CACHE STRING "Maintainer field of the .deb")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TELVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The long description; cpack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Telvane keeps a registry of the ready devices and runs automation on them:
it installs the VNC server app, forwards and relays its ports to the LAN and
announces each phone by multicast DNS. A REST API and a browser dashboard
drive it. The package runs it as the systemd service telvane.")
# adb runs the phones; adduser creates the service user; avahi-daemon answers the announcements;
# aapt lets the doctor (telvane --check, GET /diagnostics) read the VNC server app's package.
set(TELVANE_DEB_DEPENDS "adb, adduser")
find_program(TELVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TELVANE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # Debian 12's names of the libraries the program links, for hosts without dpkg-dev.
  string(APPEND TELVANE_DEB_DEPENDS ", libc6, libstdc++6, libgcc-s1, libssl3, libfmt9, libspdlog1.10,"
         " libboost-filesystem1.81.0, libboost-url1.81.0,"
         " libavahi-client3, libavahi-common3")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS ${TELVANE_DEB_DEPENDS})
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon, aapt")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
                                       ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
                                       ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(TELVANE_TESTS)
  add_test(NAME packaging_deb COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/deb_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(packaging_deb PROPERTIES TIMEOUT 180 LABELS package)
endif()
