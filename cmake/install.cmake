# Install rules: the shared library with its SONAME and version links, the
# public header under include/quenlith-mdns/, the tool with its bash
# completion, the manual pages, a pkg-config file and a CMake package
# (find_package(quenlith-mdns) gives quenlith-mdns::quenlith-mdns).
include(CMakePackageConfigHelpers)

set(QMDNS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quenlith-mdns)

install(TARGETS quenlith-mdns EXPORT quenlith-mdns-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/mdns/include/mdns.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenlith-mdns)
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
install(CODE "
  set(QMDNS_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QMDNS_PC_LIBDIR [=[${QMDNS_PC_LIBDIR}]=])
  set(QMDNS_PC_INCLUDEDIR [=[${QMDNS_PC_INCLUDEDIR}]=])
  set(QMDNS_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/quenlith-mdns.pc.in\"
                 \"${PROJECT_BINARY_DIR}/quenlith-mdns.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/quenlith-mdns.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
