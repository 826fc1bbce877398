# Values the program is built with, fixed once here and written into one generated header.
set(QUELBY_PRODUCT_NAME "Quelby Host" CACHE STRING "Product name")
set(QUELBY_VERSION "${PROJECT_VERSION}" CACHE STRING "Product version")
set(QUELBY_APP_IDENTIFIER "com.tarnholt.k2k.host" CACHE STRING "Application identifier")
set(QUELBY_PACKAGE_NAME "k2k-host-app" CACHE STRING "Package name")
set(QUELBY_MAKER "Tarnholt" CACHE STRING "Maker")
set(QUELBY_PLATFORM_TEXT "windows-x86_64" CACHE STRING "Platform text the program reports")
set(QUELBY_COORDINATOR_URL "https://api.quelby.example" CACHE STRING "Coordinator base address")
configure_file("${PROJECT_SOURCE_DIR}/host/manifest/build_settings.hpp.in"
               "${PROJECT_BINARY_DIR}/generated/quelby/build_settings.hpp" @ONLY)
add_library(quelby_build_settings INTERFACE)
target_include_directories(quelby_build_settings INTERFACE "${PROJECT_BINARY_DIR}/generated")
