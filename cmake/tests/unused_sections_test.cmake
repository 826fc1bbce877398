# Configures small projects that use the tree's dropping of unused sections, one a case, and checks
# that configuring stops, naming the target, exactly where a target would keep everything it links.
# Run as: cmake -DMODULE=<cmake/QuelbyUnusedSections.cmake> -DWORK=<folder> -P unused_sections_test.cmake
cmake_minimum_required(VERSION 3.25)
set(cases
  "plain program|add_executable(plain main.c)|"
  "exports every symbol|add_executable(exporting main.c)\nset_target_properties(exporting PROPERTIES ENABLE_EXPORTS ON)|exporting"
  "keeps every section|add_executable(keeping main.c)\ntarget_link_options(keeping PRIVATE -Wl,--no-gc-sections)|keeping"
  "exports through the driver|add_executable(dynamic main.c)\ntarget_link_options(dynamic PRIVATE -rdynamic)|dynamic"
  "functions in one section|add_library(joined STATIC main.c)\ntarget_compile_options(joined PRIVATE -fno-function-sections)|joined"
  "a module library|add_library(preload MODULE main.c)|"
  "every program exporting|set(CMAKE_EXE_LINKER_FLAGS \"-Wl,--export-dynamic\")\nadd_executable(plain main.c)|CMAKE_EXE_LINKER_FLAGS")
set(failures 0)
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 body)
  list(GET parts 2 named)
  math(EXPR index "${index} + 1")
  set(source "${WORK}/case${index}")
  file(REMOVE_RECURSE "${source}")
  file(WRITE "${source}/main.c" "int main(void) { return 0; }\n")
  file(WRITE "${source}/CMakeLists.txt"
       "cmake_minimum_required(VERSION 3.25)\nproject(unused_sections_case LANGUAGES C)\n"
       "include(\"${MODULE}\")\nquelby_drop_unused_sections()\n${body}\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${source}" -B "${source}/build" -G Ninja
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " said "${err}")
  if(named STREQUAL "")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${name}: configuring failed, though nothing keeps what it links: ${said}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(status EQUAL 0)
    message(SEND_ERROR "${name}: configuring went on although ${named} keeps everything it links")
    math(EXPR failures "${failures} + 1")
  elseif(NOT said MATCHES "keep every function and datum they link.*: ${named}")
    message(SEND_ERROR "${name}: configuring failed without naming ${named}: ${said}")
    math(EXPR failures "${failures} + 1")
  endif()
  file(REMOVE_RECURSE "${source}")
endforeach()
file(REMOVE_RECURSE "${WORK}")
list(LENGTH cases count)
message(STATUS "unused sections: ${count} cases, ${failures} failed")
