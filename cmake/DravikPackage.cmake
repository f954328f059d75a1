# Installation: libraries, public headers (with the generated version
# header), the licence, a CMake package with components client, macaudio and
# platform (targets dravik::client, dravik::macaudio, dravik::platform) and
# pkg-config files (dravikclient, dravikmacaudio, dravikplatform).
include(CMakePackageConfigHelpers)

install(TARGETS dravikclient dravikmacaudio dravikplatform
  EXPORT DravikTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${DRAVIK_GENERATED_INCLUDE_DIR}/dravik_version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(DRAVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dravik)
install(EXPORT DravikTargets NAMESPACE dravik:: DESTINATION ${DRAVIK_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dravikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dravikConfig.cmake INSTALL_DESTINATION ${DRAVIK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dravikConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dravikConfig.cmake ${PROJECT_BINARY_DIR}/dravikConfigVersion.cmake
  DESTINATION ${DRAVIK_CMAKE_DIR})

# Relocatable .pc files: the prefix is found from the file's own location.
file(RELATIVE_PATH DRAVIK_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" DRAVIK_PC_TO_PREFIX "${DRAVIK_PC_TO_PREFIX}")
foreach(pc dravikclient dravikmacaudio dravikplatform)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
