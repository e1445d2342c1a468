# nexa_add_test(<name> LABEL <folder> SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>]
#               [LOCK <resource>])
# Builds a GoogleTest program and registers each of its tests with CTest, labelled by folder.
# Test programs find the source tree and their peers through NEXA_SOURCE_DIR and NEXA_BINARY_DIR.
if(NEXA_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(nexa_add_test name)
  if(NOT NEXA_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;LOCK" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    NEXA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NEXA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  # Tests run through env(1) with the given VAR=value settings: the test property ENVIRONMENT
  # would keep only the first of several through test discovery.
  if(T_ENV)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${T_ENV}")
  endif()
  # Tests that share an outside resource (a service of the machine) take its CTest lock.
  set(lock "")
  if(T_LOCK)
    set(lock RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} ${lock})
endfunction()
