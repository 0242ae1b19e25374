# Our warning flags. Designated initialisers that leave members at their
# defaults are idiomatic C++20; GCC 12 warns about them under -Wextra.
set(COMPUTED_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# computed_library(<name> [DEPS <targets>...])
#
# Builds every *.cc of the calling folder, except *_test.cc, into the static
# library computed_<name>, and every *_test.cc into the unit-test binary
# computed_<name>_test registered with CTest under the label "unit".
function(computed_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  add_library(computed_${name} STATIC ${sources})
  target_include_directories(computed_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(computed_${name} PRIVATE ${COMPUTED_WARNINGS})
  target_link_libraries(computed_${name} PUBLIC ${ARG_DEPS})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests AND COMPUTED_BUILD_TESTS)
    computed_test(computed_${name}_test SOURCES ${tests} DEPS computed_${name} ${ARG_TEST_DEPS} LABELS unit)
  endif()
endfunction()

# computed_test(<target> SOURCES <files>... DEPS <targets>... LABELS <labels>...)
function(computed_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${COMPUTED_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock computed_test_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# Adds every direct sub-folder of the calling folder that has a CMakeLists.txt.
function(computed_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
