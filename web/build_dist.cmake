# Builds the interface's output folder with Vite from the locally installed packages.
#   cmake -DWEB_DIR=<web> -DDIST_DIR=<dist> -DNODE=<node> -P build_dist.cmake
if(NOT WEB_DIR OR NOT DIST_DIR OR NOT NODE)
  message(FATAL_ERROR "WEB_DIR, DIST_DIR and NODE are required")
endif()
if(NOT EXISTS "${WEB_DIR}/node_modules/vite/bin/vite.js")
  message(FATAL_ERROR "The interface's packages are missing: run scripts/setup (npm ci in web/).")
endif()
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "QUELBY_WEB_DIST_DIR=${DIST_DIR}"
          "${NODE}" "${WEB_DIR}/node_modules/vite/bin/vite.js" build --logLevel warn
  WORKING_DIRECTORY "${WEB_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The interface's build failed (${result})")
endif()
