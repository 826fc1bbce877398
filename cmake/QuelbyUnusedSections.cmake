include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/QuelbyTargetList.cmake")
# The sections a program keeps though nothing in it refers to them (they are read from its file).
set(QUELBY_KEPT_SECTIONS "-Wl,-T,${CMAKE_CURRENT_LIST_DIR}/kept_sections.ld")

# Every function and datum gets a section of its own, and the linker keeps only the sections that a
# program's entry, its constructors or its exported symbols reach. A unit of the unity build pulls a
# whole batch of files into a program for one function it calls, and the copies of inline functions
# that the linker folds into one leave their static data behind (under the sanitizers every check's
# source place and type, most of each test program): without this the sanitizer tree did not fit on
# CI's disk beside the optimised one. Symbols a shared library may look up or interpose (LD_PRELOAD,
# dlsym with RTLD_NEXT, a test's own rename) are exported and so kept; a section read from the
# program's file alone is kept by its name in kept_sections.ld.
macro(quelby_drop_unused_sections)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections "${QUELBY_KEPT_SECTIONS}")
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL quelby_check_unused_sections_dropped)
endmacro()

# A target that exports all its symbols, keeps every section or compiles without sections of its own
# carries everything it links again, in every tree: configuring stops and names it.
function(quelby_check_unused_sections_dropped)
  set(keeping_all "no-gc-sections|export-dynamic([; ]|$)|(^|[; ])-rdynamic|(^|[; ])-Wl,-E([; ]|$)|fno-function-sections|fno-data-sections")
  quelby_collect_targets("${CMAKE_SOURCE_DIR}" targets)
  set(keeping "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    set(options "")
    foreach(property COMPILE_OPTIONS LINK_OPTIONS INTERFACE_LINK_OPTIONS LINK_FLAGS)
      get_target_property(value ${target} ${property})
      if(value)
        list(APPEND options ${value})
      endif()
    endforeach()
    get_target_property(exports ${target} ENABLE_EXPORTS)
    if(exports OR "${options}" MATCHES "${keeping_all}"
       OR NOT "-ffunction-sections" IN_LIST options OR NOT "-fdata-sections" IN_LIST options
       OR (NOT type MATCHES "LIBRARY$|^OBJECT"
           AND (NOT "-Wl,--gc-sections" IN_LIST options OR NOT "${QUELBY_KEPT_SECTIONS}" IN_LIST options)))
      list(APPEND keeping ${target})
    endif()
  endforeach()
  foreach(variable CMAKE_EXE_LINKER_FLAGS CMAKE_SHARED_LINKER_FLAGS CMAKE_MODULE_LINKER_FLAGS CMAKE_CXX_FLAGS
                   CMAKE_C_FLAGS)
    string(TOUPPER "${variable}_${CMAKE_BUILD_TYPE}" for_type)
    if(" ${${variable}} ${${for_type}} " MATCHES "${keeping_all}")
      list(APPEND keeping "${variable}")
    endif()
  endforeach()
  if(keeping)
    message(FATAL_ERROR "These keep every function and datum they link, also what nothing calls "
                        "(each needs -ffunction-sections -fdata-sections, a program -Wl,--gc-sections with "
                        "the kept sections, and no exported symbols beyond those a library looks up): "
                        "${keeping}")
  endif()
endfunction()
