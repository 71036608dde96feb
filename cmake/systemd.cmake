# SPDX-License-Identifier: MIT
# The systemd unit quenlith-publish.service, which runs `quenlith publish
# --file /etc/quenlith/services.json` with the installed tool. Its ExecStart
# names the tool by the install prefix, so, like the pkg-config file, the unit
# is written again at install time; the copy in the build tree (for the tests)
# names the configured prefix.
if(NOT TARGET quenlith)
  return()
endif()
# Relative to the prefix: /usr/local/lib/systemd/system is on systemd's unit
# path for a local install; a distribution gives its own (/lib/systemd/system).
set(QMDNS_SYSTEMD_UNIT_DIR lib/systemd/system
    CACHE STRING "Where the systemd unit quenlith-publish.service is installed")
set(QMDNS_UNIT_SOURCE ${PROJECT_SOURCE_DIR}/systemd/quenlith-publish.service.in)
set(QMDNS_UNIT ${PROJECT_BINARY_DIR}/systemd/quenlith-publish.service)
set(QMDNS_UNIT_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
configure_file(${QMDNS_UNIT_SOURCE} ${QMDNS_UNIT} @ONLY)
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(QMDNS_UNIT_INSTALL_BINDIR "${CMAKE_INSTALL_BINDIR}")
else()
  set(QMDNS_UNIT_INSTALL_BINDIR "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()
install(CODE "
  set(QMDNS_UNIT_BINDIR \"${QMDNS_UNIT_INSTALL_BINDIR}\")
  configure_file(\"${QMDNS_UNIT_SOURCE}\" \"${PROJECT_BINARY_DIR}/systemd/install/quenlith-publish.service\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/systemd/install/quenlith-publish.service DESTINATION ${QMDNS_SYSTEMD_UNIT_DIR})
