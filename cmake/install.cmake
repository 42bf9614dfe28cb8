# cmake --install: the headers, libkestro.a, libkestro.so, libkestro_schema.a, the kestro tool with
# its manual page and bash completion, a CMake package (find_package(kestro CONFIG) gives
# kestro::kestro, static, and kestro::kestro_shared; its component schema gives kestro::schema),
# and kestro.pc (the shared library), kestro-static.pc (the static one) and kestro-schema.pc for
# pkg-config. Every path is relative to the prefix given at install time. The target
# kestro-installables builds everything installed, so a build of the tool alone can be installed
# after it.
include(CMakePackageConfigHelpers)

set(KESTRO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestro)
set(KESTRO_INSTALLED_TARGETS kestro)
if(TARGET kestro_shared)
  list(APPEND KESTRO_INSTALLED_TARGETS kestro_shared)
endif()

install(FILES include/kestro.h include/kestro.hpp include/kestro_testing.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The schema layer's headers go with its library: a build without it installs neither.
if(TARGET kestro_schema)
  install(DIRECTORY include/kestro DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          FILES_MATCHING PATTERN "*.hpp")
else()
  install(DIRECTORY include/kestro DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          FILES_MATCHING PATTERN "*.hpp" PATTERN schema EXCLUDE PATTERN schema.hpp EXCLUDE)
endif()
install(TARGETS ${KESTRO_INSTALLED_TARGETS} EXPORT kestroTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# An export set of its own, so that the package asks for nlohmann_json only of those who ask for
# the schema component.
if(TARGET kestro_schema)
  install(TARGETS kestro_schema EXPORT kestroSchemaTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT kestroSchemaTargets NAMESPACE kestro:: DESTINATION ${KESTRO_CMAKE_DIR})
endif()
if(TARGET kestro-cli)
  install(TARGETS kestro-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The manual page and the completion script come from the tool itself, so they describe the
  # options it has.
  set(KESTRO_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/kestro.1)
  set(KESTRO_COMPLETION ${CMAKE_CURRENT_BINARY_DIR}/kestro.bash)
  add_custom_command(
    OUTPUT ${KESTRO_MAN_PAGE} ${KESTRO_COMPLETION}
    COMMAND sh -c "\"$1\" help --man > \"$2\" && \"$1\" completion bash > \"$3\"" kestro
            $<TARGET_FILE:kestro-cli> ${KESTRO_MAN_PAGE} ${KESTRO_COMPLETION}
    DEPENDS kestro-cli
    COMMENT "The kestro manual page and bash completion"
    VERBATIM)
  add_custom_target(kestro-tool-docs ALL DEPENDS ${KESTRO_MAN_PAGE} ${KESTRO_COMPLETION})
  install(FILES ${KESTRO_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${KESTRO_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME kestro)
endif()
add_custom_target(kestro-installables)
add_dependencies(kestro-installables ${KESTRO_INSTALLED_TARGETS})
if(TARGET kestro_schema)
  add_dependencies(kestro-installables kestro_schema)
endif()
if(TARGET kestro-cli)
  add_dependencies(kestro-installables kestro-cli kestro-tool-docs)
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
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestro-static.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/kestro-static.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestro.pc ${CMAKE_CURRENT_BINARY_DIR}/kestro-static.pc
        DESTINATION ${KESTRO_PC_DIR})
if(TARGET kestro_schema)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kestro-schema.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/kestro-schema.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestro-schema.pc DESTINATION ${KESTRO_PC_DIR})
endif()
