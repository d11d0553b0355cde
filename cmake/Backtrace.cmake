# The symbolizer behind the call-stack lines of error texts: the libbacktrace that GCC ships
# (package libgcc-12-dev), usable from both compilers. Its header sits in GCC's private
# include folder together with GCC's own stddef.h and friends, so only backtrace.h is copied
# into the build tree; clang then keeps its own builtin headers.
#
# Defines the imported target ZB::backtrace.
if(TARGET ZB::backtrace)
  return()
endif()

set(_zb_gcc_root /usr/lib/gcc/${CMAKE_LIBRARY_ARCHITECTURE})
file(GLOB _zb_backtrace_libs ${_zb_gcc_root}/*/libbacktrace.a)
list(SORT _zb_backtrace_libs COMPARE NATURAL ORDER DESCENDING)
set(ZB_BACKTRACE_LIBRARY "")
foreach(_lib IN LISTS _zb_backtrace_libs)
  get_filename_component(_dir ${_lib} DIRECTORY)
  if(EXISTS ${_dir}/include/backtrace.h)
    set(ZB_BACKTRACE_LIBRARY ${_lib})
    set(_zb_backtrace_header ${_dir}/include/backtrace.h)
    break()
  endif()
endforeach()
if(NOT ZB_BACKTRACE_LIBRARY)
  message(FATAL_ERROR "libbacktrace not found under ${_zb_gcc_root} (install libgcc-12-dev)")
endif()

configure_file(${_zb_backtrace_header} ${PROJECT_BINARY_DIR}/backtrace-include/backtrace.h COPYONLY)
add_library(ZB::backtrace STATIC IMPORTED GLOBAL)
set_target_properties(ZB::backtrace PROPERTIES
  IMPORTED_LOCATION ${ZB_BACKTRACE_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR}/backtrace-include)
message(STATUS "libbacktrace: ${ZB_BACKTRACE_LIBRARY}")
