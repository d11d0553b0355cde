# Unity builds (option ZB_UNITY_BUILD, on in scripts/test.sh): the sources of one folder of one
# target compile as a single translation unit. Most of a source's compile time is spent parsing
# the same standard, fmt and JSON headers again; a folder parses them once. Groups follow
# folders, so adding a file never moves another file into a different group.
#
# Sources in a group share one translation unit, so their file-private names (anonymous
# namespaces, statics) must differ. A source whose private names repeat one of an earlier source
# of its folder is listed in ZB_UNITY_SKIP below and compiles on its own.
#
# A unity build also lets a source lean on an include of an earlier source in its group; the
# normal build (the default, used while developing) still compiles each source on its own.

# The targets built this way: those whose sources took the most compile time in a clean build
# (the small mechanism libraries and single-source programs gain little).
set(ZB_UNITY_TARGETS
  zb_platform zb_algapi zb_zbgss zb_driver zb_zembsso zb_capi
  platform_tests algapi_tests zbgss_tests driver_tests capi_tests)

# Paths from the top of the repository.
set(ZB_UNITY_SKIP
  src/algapi/alg_blowfish.cpp
  src/zbgss/der.cpp
  src/zembricasql/errors/stacktrace.cpp
  src/zembricasql/csv/FileImporterBase.cpp
  src/zembricasql/values/datetime.cpp
  src/zembricasql/transport/transport.cpp
  src/zembricasql/rows/ZembricaRowsElicit.cpp
  src/zembricasql/rows/ZembricaRowsExport.cpp
  src/zembricasql/rows/ZembricaRowsProcedure.cpp
  src/zembricasql/rows/ZembricaRowsRequest.cpp
  src/zembricasql/rows/ZembricaRowsResponse.cpp
  tests/zembricasql/rows/ZembricaRows_e2e_test.cpp
  # The BurstLoad benchmark links instrumented copies of these two in place of the library's,
  # which works only while each is an archive member of its own.
  src/zembricasql/bulk/BurstLoadExecution.cpp
  src/zembricasql/bulk/BurstLoadManagerCSV.cpp
)

# Sources that join a group of their own name instead of their folder's: pairs of path and group.
set(ZB_UNITY_REGROUP
  # The tests of the security library's public calls share gss_test_support.h, whose helpers
  # carry the same names as core_fixture.h's (used by the core tests in the same folder).
  tests/zbgss/api_dispatch_test.cpp tests_zbgss_api
  tests/zbgss/api_every_call_test.cpp tests_zbgss_api
  tests/zbgss/api_status_test.cpp tests_zbgss_api
  tests/zbgss/config_embedded_test.cpp tests_zbgss_api
  tests/zbgss/config_issues_test.cpp tests_zbgss_api
  tests/zbgss/gss_test_support.cpp tests_zbgss_api
  tests/zbgss/init_configure_test.cpp tests_zbgss_api
  tests/zbgss/init_mechprops_test.cpp tests_zbgss_api
)

# Puts every C and C++ source of <target> into the unity group of its folder.
function(zb_unity_groups target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  set(grouped FALSE)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.(cpp|cc|c)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${target_dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE in_tree)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} NORMALIZE generated)
    if(NOT in_tree OR generated)
      continue()  # generated sources stay on their own
    endif()
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    if(relative IN_LIST ZB_UNITY_SKIP)
      set_source_files_properties(${path} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    list(FIND ZB_UNITY_REGROUP ${relative} index)
    if(index GREATER_EQUAL 0)
      math(EXPR index "${index} + 1")
      list(GET ZB_UNITY_REGROUP ${index} group)
    else()
      cmake_path(GET relative PARENT_PATH folder)
      string(MAKE_C_IDENTIFIER "${folder}" group)
    endif()
    set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
    set(grouped TRUE)
  endforeach()
  if(grouped)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endif()
endfunction()

function(zb_unity_build_all)
  foreach(target IN LISTS ZB_UNITY_TARGETS)
    if(TARGET ${target})
      zb_unity_groups(${target})
    endif()
  endforeach()
endfunction()
