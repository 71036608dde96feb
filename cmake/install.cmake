# SPDX-License-Identifier: MIT
# Install rules: the shared library with its SONAME and version links, the
# public header under include/quenlith-mdns/, the tool with its bash
# completion, the manual pages, a pkg-config file and a CMake package
# (find_package(quenlith-mdns) gives quenlith-mdns::quenlith-mdns).
include(CMakePackageConfigHelpers)

set(QMDNS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quenlith-mdns)

install(TARGETS quenlith-mdns EXPORT quenlith-mdns-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/mdns/include/mdns.h ${PROJECT_BINARY_DIR}/mdns/include/mdns_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenlith-mdns)
if(QMDNS_STATIC)
  # The archive the tests link is the library's code compiled once with the
  # shared library's flags; installed under the library's own name it is the
  # static library.
  install(FILES $<TARGET_FILE:quenlith-mdns-internal> DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RENAME libquenlith-mdns.a)
endif()
if(TARGET quenlith)
  install(TARGETS quenlith RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Relative to the prefix, where bash-completion looks for a prefix's
  # completions (XDG_DATA_DIRS); a distribution may point it elsewhere.
  set(QMDNS_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
      CACHE STRING "Where the bash completion of quenlith is installed")
  install(FILES ${PROJECT_SOURCE_DIR}/completion/quenlith.bash DESTINATION ${QMDNS_BASH_COMPLETION_DIR}
    RENAME quenlith)
endif()
add_subdirectory(${PROJECT_SOURCE_DIR}/man ${PROJECT_BINARY_DIR}/man)
include(${CMAKE_CURRENT_LIST_DIR}/systemd.cmake)

install(EXPORT quenlith-mdns-targets NAMESPACE quenlith-mdns:: DESTINATION ${QMDNS_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quenlith-mdns-config.cmake.in
  ${PROJECT_BINARY_DIR}/quenlith-mdns-config.cmake INSTALL_DESTINATION ${QMDNS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quenlith-mdns-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quenlith-mdns-config.cmake
              ${PROJECT_BINARY_DIR}/quenlith-mdns-config-version.cmake
  DESTINATION ${QMDNS_CMAKE_DIR})

# The pkg-config file names the prefix, so it is written at install time,
# when the prefix is known (cmake --install --prefix may differ from the one
# the tree was configured with).
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QMDNS_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QMDNS_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# A program linked to the static library needs what the shared one pulls in
# by itself: nettle for the wide-area layer, threads and the C++ runtime.
set(QMDNS_PC_REQUIRES_PRIVATE "")
if(QMDNS_HAVE_WIDE_AREA)
  set(QMDNS_PC_REQUIRES_PRIVATE "Requires.private: nettle")
endif()
install(CODE "
  set(QMDNS_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QMDNS_PC_LIBDIR [=[${QMDNS_PC_LIBDIR}]=])
  set(QMDNS_PC_INCLUDEDIR [=[${QMDNS_PC_INCLUDEDIR}]=])
  set(QMDNS_PC_VERSION \"${PROJECT_VERSION}\")
  set(QMDNS_PC_REQUIRES_PRIVATE \"${QMDNS_PC_REQUIRES_PRIVATE}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/quenlith-mdns.pc.in\"
                 \"${PROJECT_BINARY_DIR}/quenlith-mdns.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/quenlith-mdns.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# cmake --build BUILD --target uninstall: removes what the last install
# listed in install_manifest.txt, and the project's own directories it leaves
# empty.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
          -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
  COMMENT "Removing the files of install_manifest.txt"
  VERBATIM)
