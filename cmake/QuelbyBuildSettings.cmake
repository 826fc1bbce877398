# Values the program is built with, fixed once here and written into one generated header.
set(QUELBY_PRODUCT_NAME "Quelby Host" CACHE STRING "Product name")
set(QUELBY_VERSION "${PROJECT_VERSION}" CACHE STRING "Product version")
set(QUELBY_APP_IDENTIFIER "com.tarnholt.k2k.host" CACHE STRING "Application identifier")
set(QUELBY_PACKAGE_NAME "k2k-host-app" CACHE STRING "Package name")
set(QUELBY_MAKER "Tarnholt" CACHE STRING "Maker")
set(QUELBY_PLATFORM_TEXT "windows-x86_64" CACHE STRING "Platform text the program reports")
set(QUELBY_COORDINATOR_URL "https://api.quelby.example" CACHE STRING "Coordinator base address")
# The address older setups stored in the per-user host configuration; moved to the current one at start.
set(QUELBY_FORMER_COORDINATOR_URL "https://coordinator.quelby.example" CACHE STRING "Former coordinator base address")
# The service's web application, under which the opener's pages lie, and the maker's downloads page.
set(QUELBY_SERVICE_URL "https://app.quelby.example" CACHE STRING "Web application address the opener's pages lie under")
set(QUELBY_DOWNLOADS_PAGE_URL "https://quelby.example/download" CACHE STRING "Downloads page address")
# The five-character prefix the coordinator gives every host API key.
set(QUELBY_HOST_KEY_PREFIX "host_" CACHE STRING "Prefix of host API keys (a host key is the host id, a point and the secret)")
# The five-character prefix of the owner's session tokens that the sign-in exchange answers.
set(QUELBY_SESSION_TOKEN_PREFIX "sess_" CACHE STRING "Prefix of coordinator session tokens")
# The self-updater asks the coordinator host for its manifest; a deployment replaces the host
# together with QUELBY_COORDINATOR_URL.
string(REGEX REPLACE "^[a-zA-Z]+://([^/]+).*$" "\\1" _quelby_coordinator_host "${QUELBY_COORDINATOR_URL}")
set(QUELBY_UPDATER_ENDPOINT "https://${_quelby_coordinator_host}/app-updates/k2k-host/manifest"
    CACHE STRING "Self-updater manifest address")
# A certificate authority (a PEM file) that the program's HTTPS clients trust in place of the
# system's trust store. Every real build leaves it empty; only the demo build sets it, to the
# authority of the local stand-in of the Quelby service.
set(QUELBY_SERVICE_CA_FILE "" CACHE STRING "Certificate authority trusted in place of the system's (demo build only)")
# The cloud-storage host the coordinator redirects installer downloads of unattended updates to.
set(QUELBY_UPDATE_STORAGE_HOST "downloads.quelby.example" CACHE STRING "Cloud-storage host of update installers")
# The release signing key's public half, as the base64 of its minisign key file. Only the public
# half is part of the build; the secret half stays with whoever signs releases. The file is two
# lines of 56 characters: the comment "untrusted comment: minisign public key: <16 hex digits>"
# and the key line; the updater reads the whole file, the program's own checks the key line.
set(QUELBY_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDQyNjVBMDc2NTVGQjA1NEMKUldSTUJmdFZkcUJsUXFTMkwwSUlZMUZxdzhSYmJyaVNQK0s3THpsamNiYncrM3IwYzdiZm1LbHEK"
    CACHE STRING "Self-updater minisign public key file, base64")
# The runtime-pack signing key's public half: the 56-character minisign key line alone, which the
# pack downloads and the Cell runtime's signed floor are checked with.
set(QUELBY_RUNTIME_PACK_PUBKEY "RWS3DQea9OwurCPVQjpl65MyXTmu54sehjykr87Mp/Z3xgujn6a6VQCp"
    CACHE STRING "Runtime-pack minisign public key line")
# The maker's developer team identifier (10 characters) that signed compute packs must carry.
set(QUELBY_APPLE_TEAM_ID "TARNHLT042" CACHE STRING "Maker's developer team identifier for compute packs")
# The short source revision of the build, taken from git when the tree is configured ("unknown"
# for a tree without history). It is a compile definition of the libraries that report it, not a
# member of the settings header, so a new commit does not rebuild everything.
execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                OUTPUT_VARIABLE _quelby_git_revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _quelby_git_revision MATCHES "^[0-9a-f]+$")
  set(_quelby_git_revision "unknown")
endif()
set(QUELBY_SOURCE_REVISION "${_quelby_git_revision}")
# The coordinator source revision of the Cell runtime release the program was built with.
set(QUELBY_CELL_COORDINATOR_REVISION "5fe18bf5539041c7a0d2e96b8f3c15a47e0b92d6"
    CACHE STRING "Coordinator revision of the built-in Cell runtime release")
configure_file("${PROJECT_SOURCE_DIR}/host/manifest/build_settings.hpp.in"
               "${PROJECT_BINARY_DIR}/generated/quelby/build_settings.hpp" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/host/manifest/build_settings.cpp.in"
               "${PROJECT_BINARY_DIR}/generated/quelby/build_settings.cpp" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/host/manifest/service_trust.hpp.in"
               "${PROJECT_BINARY_DIR}/generated/quelby/service_trust.hpp" @ONLY)
# A library of its own holds the version text, so that no other object file sees its bytes.
add_library(quelby_build_settings STATIC "${PROJECT_BINARY_DIR}/generated/quelby/build_settings.cpp")
target_include_directories(quelby_build_settings PUBLIC "${PROJECT_BINARY_DIR}/generated")
