include("${CMAKE_CURRENT_LIST_DIR}/QuelbyTargetList.cmake")

# Every precompiled header is one the compiler cache can take back: its target compiles through the
# cache launcher with the precompiled-header sloppiness and -fpch-preprocess (see the top-level
# CMakeLists). A target with a launcher of its own, or a tree that lost either setting, would compile
# the header and each of its users again in every fresh tree; configuring then stops and names them.
function(quelby_check_cached_precompiled_headers)
  quelby_collect_targets("${CMAKE_SOURCE_DIR}" targets)
  set(uncached "")
  foreach(target ${targets})
    get_target_property(headers ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT headers AND NOT reused)
      continue()
    endif()
    get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(NOT "${launcher}" MATCHES "CCACHE_SLOPPINESS=[^;]*pch_defines" OR NOT "${launcher}" MATCHES "time_macros"
       OR NOT "-fpch-preprocess" IN_LIST options)
      list(APPEND uncached ${target})
    endif()
  endforeach()
  if(uncached)
    message(FATAL_ERROR "The compiler cache cannot take back the precompiled headers of: ${uncached} "
                        "(their compile needs the cache launcher's sloppiness and -fpch-preprocess)")
  endif()
endfunction()
