# cmake --install: the headers, libkestro.a, libkestro.so, the kestro tool, a CMake package
# (find_package(kestro CONFIG) gives kestro::kestro, static, and kestro::kestro_shared) and
# kestro.pc for pkg-config. Every path is relative to the prefix given at install time.
include(CMakePackageConfigHelpers)

set(KESTRO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestro)
set(KESTRO_INSTALLED_TARGETS kestro)
if(TARGET kestro_shared)
  list(APPEND KESTRO_INSTALLED_TARGETS kestro_shared)
endif()

install(FILES include/kestro.h include/kestro.hpp include/kestro_testing.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The schema layer's headers stay in the tree: its library is not installed.
install(DIRECTORY include/kestro DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.hpp"
        PATTERN schema EXCLUDE PATTERN schema.hpp EXCLUDE)
install(TARGETS ${KESTRO_INSTALLED_TARGETS} EXPORT kestroTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kestro-cli)
  install(TARGETS kestro-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT kestroTargets NAMESPACE kestro:: DESTINATION ${KESTRO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kestroConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/kestroConfig.cmake
                              INSTALL_DESTINATION ${KESTRO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kestroConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestroConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/kestroConfigVersion.cmake
        DESTINATION ${KESTRO_CMAKE_DIR})

# kestro.pc finds the prefix from its own place, so it stays right under any install prefix.
set(KESTRO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KESTRO_PC_TO_PREFIX /prefix/${KESTRO_PC_DIR} /prefix)  # any anchor will do
string(REGEX REPLACE "/$" "" KESTRO_PC_TO_PREFIX "${KESTRO_PC_TO_PREFIX}")
list(TRANSFORM KESTRO_CXX_RUNTIME PREPEND "-l" OUTPUT_VARIABLE KESTRO_PC_RUNTIME)
list(JOIN KESTRO_PC_RUNTIME " " KESTRO_PC_LIBS_PRIVATE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestro.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kestro.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestro.pc DESTINATION ${KESTRO_PC_DIR})
