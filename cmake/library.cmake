# The library targets: the sources compiled once (position-independent) into an object library,
# archived as libkestro.a (target kestro, alias kestro::kestro) and, with KESTRO_BUILD_SHARED,
# linked as libkestro.so (target kestro_shared, alias kestro::kestro_shared) whose version script
# exports the C interface and nothing else.
include(CheckCXXCompilerFlag)

add_library(kestro_objects OBJECT ${KESTRO_SOURCES})
set_target_properties(kestro_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(kestro_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include
                                                  ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_options(kestro_objects PRIVATE ${KESTRO_WARNINGS})
# Position-independent code must not cost the static library its inlining: nothing of the
# library's own is interposed (the shared library exports only the C interface).
check_cxx_compiler_flag(-fno-semantic-interposition KESTRO_HAS_NO_INTERPOSITION)
if(KESTRO_HAS_NO_INTERPOSITION)
  target_compile_options(kestro_objects PRIVATE -fno-semantic-interposition)
endif()

# What the C++ compiler links on its own and the C compiler does not (libstdc++ and libm with
# g++): a C program that links the static library needs these beside it, so the target and
# kestro.pc carry them and no C project names the C++ runtime by hand.
set(KESTRO_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
if(CMAKE_C_IMPLICIT_LINK_LIBRARIES)
  list(REMOVE_ITEM KESTRO_CXX_RUNTIME ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
endif()
list(REMOVE_DUPLICATES KESTRO_CXX_RUNTIME)

function(kestro_library_interface target)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
                                              $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME kestro VERSION ${PROJECT_VERSION}
                                             SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

include(GNUInstallDirs)
add_library(kestro STATIC $<TARGET_OBJECTS:kestro_objects>)
add_library(kestro::kestro ALIAS kestro)
kestro_library_interface(kestro)
target_link_libraries(kestro INTERFACE ${KESTRO_CXX_RUNTIME})

if(KESTRO_BUILD_SHARED)
  # The shared library exports exactly the operations of kestro.h (BT*, WEP, Kestro*); the test
  # hooks of kestro_testing.h stay in the static library, which is what tests link.
  set(KESTRO_VERSION_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/cmake/kestro.map)
  add_library(kestro_shared SHARED $<TARGET_OBJECTS:kestro_objects>)
  add_library(kestro::kestro_shared ALIAS kestro_shared)
  kestro_library_interface(kestro_shared)
  set_target_properties(kestro_shared PROPERTIES LINK_DEPENDS ${KESTRO_VERSION_SCRIPT})
  target_link_options(kestro_shared PRIVATE "LINKER:--version-script=${KESTRO_VERSION_SCRIPT}")
endif()
