# The command of a test whose component was not found at configuration
# (zb_missing_component_test in Components.cmake). Run with -DWHY=<what is missing>.
if("$ENV{ZB_REQUIRE_COMPONENTS}" STREQUAL "1")
  message(FATAL_ERROR "Required component missing: ${WHY}")
endif()
message("ZB-TESTS-SKIPPED: ${WHY}")
