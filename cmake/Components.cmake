# Helpers that keep each component's CMakeLists.txt to a few lines.
#
#   zb_component(<target> [DEPS <targets>...])
#     A static library of every .cpp in the calling folder (sub-folders excluded), linked into
#     the shipped shared library later. Headers are included as "<component>/<file>.h" from src/.
#
#   zb_test(<target> [SHARDS <n>] [DEPS <targets>...])
#     One GoogleTest executable of every *_test.cpp in the calling folder, plus any other .cpp
#     there (test fixtures), registered with CTest by zb_add_gtests (below).

#   zb_test_precompiled_headers(<target>)
#     The heavy headers every test includes (GoogleTest, GoogleMock, fmt and the standard
#     containers), parsed once per test executable instead of once per test file. Measured on
#     a clean two-job build it pays only for an executable of many test files (the driver's:
#     its files compiled in a third of the time); for a handful of files building the header
#     costs more than it saves, so zb_test does not use it.

function(zb_test_precompiled_headers target)
  target_precompile_headers(${target} PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>
    <map> <memory> <optional> <span> <string> <string_view> <vector>)
endfunction()

function(zb_component target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    # Headers only, so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(zb_test target)
  cmake_parse_arguments(ARG "" "SHARDS" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_SHARDS)
    zb_add_gtests(${target} SHARDS ${ARG_SHARDS})
  else()
    zb_add_gtests(${target})
  endif()
endfunction()

#   zb_add_gtests(<target> [SHARDS <n>] [ALONE <suite>...])
#     Registers a GoogleTest executable with CTest as <n> tests (default 2), <target>.1 to
#     <target>.<n>, each running one share of its test cases in one process (GoogleTest's own
#     sharding). One process per test case would pay, hundreds of times over, what every start
#     of a test program costs: the dynamic loader, the sanitizer runtime, and the symbolizer's
#     first read of the debug information as soon as a test (or a parameter generator) builds
#     an error text. A failing share prints only its failures (--gtest_brief); run the program
#     itself with --gtest_filter for a single case.
#     A run that skipped tests and failed none shows as skipped (tests/support/skip_report.cpp
#     prints the line the skip expression matches). Each ALONE suite, one whose cases may skip
#     for a missing component, runs as a test of its own, <target>.<suite>, and not in the
#     shares, so that its skip does not hide the shares' passes.
function(zb_add_gtests target)
  cmake_parse_arguments(ARG "" "SHARDS" "ALONE" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 2)
  endif()
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/skip_report.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(skip_expression "ZB-TESTS-SKIPPED: ")
  set(alone_patterns "")
  foreach(suite IN LISTS ARG_ALONE)
    add_test(NAME ${target}.${suite} COMMAND ${target} --gtest_brief=1 --gtest_filter=${suite}.*)
    set_tests_properties(${target}.${suite} PROPERTIES SKIP_REGULAR_EXPRESSION "${skip_expression}" TIMEOUT 600)
    list(APPEND alone_patterns "${suite}.*")
  endforeach()
  list(JOIN alone_patterns ":" share_filter)
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    if(ARG_ALONE)
      add_test(NAME ${target}.${number} COMMAND ${target} --gtest_brief=1 --gtest_filter=-${share_filter})
    else()
      add_test(NAME ${target}.${number} COMMAND ${target} --gtest_brief=1)
    endif()
    set_tests_properties(${target}.${number} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}"
      SKIP_REGULAR_EXPRESSION "${skip_expression}"
      TIMEOUT 600)
  endforeach()
endfunction()

#   zb_missing_component_test(<name> <why>)
#     Stands for a test that cannot be registered because a component it needs was not found
#     when the build was configured: it shows as skipped, or fails when ZB_REQUIRE_COMPONENTS=1
#     (set by scripts/test.sh, which installs every component).
function(zb_missing_component_test name why)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} "-DWHY=${why}" -P ${PROJECT_SOURCE_DIR}/cmake/MissingComponent.cmake)
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "ZB-TESTS-SKIPPED: ")
endfunction()

#   zb_fuzz_targets(DEPS <targets>...)
#     One target per fuzz_*.cpp in the calling folder: a libFuzzer executable with ZB_FUZZ, else
#     an object library, which compiles the source with the build's flags and links nothing.
function(zb_fuzz_targets)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_*.cpp)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME_WE)
    if(ZB_FUZZ)
      add_executable(${name} ${source})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    else()
      add_library(${name} OBJECT ${source})
    endif()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  endforeach()
endfunction()
