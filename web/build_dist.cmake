# Builds the interface's output folder from its sources. The interface has no bundler yet, so
# the build is a clean copy; the folder is laid anew so removed files do not linger.
#   cmake -DSOURCE_DIR=<web/src> -DDIST_DIR=<dist> -P build_dist.cmake
if(NOT SOURCE_DIR OR NOT DIST_DIR)
  message(FATAL_ERROR "SOURCE_DIR and DIST_DIR are required")
endif()
file(REMOVE_RECURSE "${DIST_DIR}")
file(MAKE_DIRECTORY "${DIST_DIR}")
file(COPY "${SOURCE_DIR}/" DESTINATION "${DIST_DIR}")
